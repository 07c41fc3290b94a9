// Forum addresses carry the reader's language as the query parameter `l`. The forum's host comes
// from the service profile (`serviceLinks.js` passes it).

export const DEFAULT_FORUM_LANGUAGE = '1';
export const GERMAN_FORUM_LANGUAGE = '2';

const LOCALE_AWARE_PREFIXES = ['/forum/', '/startpage', '/support'];

export function getForumLanguageParam(languageCode) {
  return languageCode === 'GER' ? GERMAN_FORUM_LANGUAGE : DEFAULT_FORUM_LANGUAGE;
}

export function isLocaleAwareForumUrl(parsedUrl, forumHost) {
  return (
    parsedUrl.host === forumHost &&
    LOCALE_AWARE_PREFIXES.some((prefix) => parsedUrl.pathname.startsWith(prefix))
  );
}

// The address with `l` set for the language when it points into the forum's localised sections;
// anything else (other hosts, unparsable or empty text, non-text) comes back unchanged.
export function localizeForumUrl(address, languageCode, forumHost) {
  if (typeof address !== 'string' || address === '') return address;
  let parsed;
  try {
    parsed = new URL(address);
  } catch {
    return address;
  }
  if (!isLocaleAwareForumUrl(parsed, forumHost)) return address;
  parsed.searchParams.set('l', getForumLanguageParam(languageCode));
  return parsed.toString();
}
