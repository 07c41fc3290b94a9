// Forum addresses get the reader's language; everything else passes unchanged.

import assert from 'node:assert/strict';
import {test} from 'node:test';

import {localizeForumUrl} from '../../../web/utils/forumLinks.js';

const FORUM_HOST = 'forum.brightfold.example';

const forum = `https://${FORUM_HOST}`;

test('localizeForumUrl', () => {
  const cases = [
    {
      name: 'forum board, German',
      url: `${forum}/forum/board/24/`,
      lang: 'GER',
      want: `${forum}/forum/board/24/?l=2`,
    },
    {
      name: 'forum board, French',
      url: `${forum}/forum/board/24/`,
      lang: 'FRA',
      want: `${forum}/forum/board/24/?l=1`,
    },
    {name: 'unknown language', url: `${forum}/forum/x`, lang: 'XYZ', want: `${forum}/forum/x?l=1`},
    {name: 'support section', url: `${forum}/support/`, lang: 'GER', want: `${forum}/support/?l=2`},
    {
      name: 'start page',
      url: `${forum}/startpage?a=1`,
      lang: 'RUS',
      want: `${forum}/startpage?a=1&l=1`,
    },
    {
      name: 'earlier l replaced',
      url: `${forum}/forum/t?l=9&x=1#top`,
      lang: 'GER',
      want: `${forum}/forum/t?l=2&x=1#top`,
    },
    {name: 'forum root', url: `${forum}/`, lang: 'GER', want: `${forum}/`},
    {
      name: 'forum without the trailing slash',
      url: `${forum}/forum`,
      lang: 'GER',
      want: `${forum}/forum`,
    },
    {
      name: 'another host',
      url: 'https://www.quellmoor.example/forum/x',
      lang: 'GER',
      want: 'https://www.quellmoor.example/forum/x',
    },
    {
      name: 'a look-alike host',
      url: `https://${FORUM_HOST}.evil.example/forum/x`,
      lang: 'GER',
      want: `https://${FORUM_HOST}.evil.example/forum/x`,
    },
    {
      name: 'another port',
      url: `https://${FORUM_HOST}:8443/forum/x`,
      lang: 'GER',
      want: `https://${FORUM_HOST}:8443/forum/x`,
    },
    {name: 'hash only', url: '#', lang: 'GER', want: '#'},
    {name: 'empty text', url: '', lang: 'GER', want: ''},
    {name: 'not an address', url: 'forum/x', lang: 'GER', want: 'forum/x'},
    {name: 'not text', url: null, lang: 'GER', want: null},
  ];
  for (const {name, url, lang, want} of cases) {
    assert.equal(localizeForumUrl(url, lang, FORUM_HOST), want, name);
  }
});
