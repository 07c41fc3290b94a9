// Links of the pages to the service's own sites name the host's role, a subdomain where the
// host is one below a domain of the profile, and the path (`data-host="FORUM_HOST"
// data-path="/support/"`, `data-host="MAKER_DOMAIN" data-subdomain="partner."`); the address is made from the service profile
// the launcher was built with (`profile.js`, generated when the pages are embedded).

import * as native from './native.js';
import {App} from './page.js';
import * as profile from './profile.js';
import {localizeForumUrl} from './utils/forumLinks.js';

// The address in the reader's language when it points into the forum's localised sections.
export function localizeForumLink(address, languageCode) {
  return localizeForumUrl(address, languageCode, profile.FORUM_HOST);
}

export function applyServiceLinks(root) {
  for (const link of root.querySelectorAll('a[data-host]')) {
    const host = profile[link.dataset.host];
    if (typeof host !== 'string') continue;
    const subdomain = link.dataset.subdomain ?? '';
    link.setAttribute('href', `https://${subdomain}${host}${link.dataset.path}`);
  }
}

// Addresses the page opens itself go to the system browser, forum addresses in the reader's
// language.
export function openExternal(url) {
  return native.openExternal(localizeForumLink(url, App.currentLanguage));
}
