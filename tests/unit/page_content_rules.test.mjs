// The page's pure rules for accounts, the launch and the home content, straight from web/: the
// sign-in answers, the staff privilege, the running games to forget, the file-list progress,
// the old launchers' saved sign-in, and what outside content the page shows and follows.

import assert from 'node:assert/strict';
import {describe, test} from 'node:test';

import {decodeLegacyCredentials} from '../../web/accountManager.js';
import {
  countUpValue,
  cssUrl,
  readNewsItems,
  readPlayerCount,
  readStartPage,
  safeImageUrl,
  safeLink,
  shuffledOrder,
} from '../../web/utils/content.js';
import {hashProgressView} from '../../web/utils/hashProgress.js';
import {entriesToDrop} from '../../web/utils/runningGames.js';
import {
  hasStaffPrivilege,
  readLoginResult,
  readTokenAnswer,
  websiteLocale,
} from '../../web/utils/signIn.js';

function table(cases, run) {
  for (const c of cases) assert.deepEqual(run(c), c.want, c.name ?? JSON.stringify(c));
}

const login = (Return, Msg = 'success') => JSON.stringify({Msg, Return});

describe('sign-in answers', () => {
  test('the login result', () => {
    const ok = (userNo, characterCount) => ({
      ok: true,
      signedIn: {authKey: 'k', userName: 'bob', userNo, characterCount},
    });
    table(
      [
        {
          name: 'success',
          text: login({AuthKey: 'k', UserNo: 42, CharacterCount: '3'}),
          want: ok(42, '3'),
        },
        {
          name: 'count as a number',
          text: login({AuthKey: 'k', UserNo: 42, CharacterCount: 5}),
          want: ok(42, '5'),
        },
        {name: 'no count', text: login({AuthKey: 'k', UserNo: '42'}), want: ok(42, '0')},
        {
          name: 'website message',
          text: login(undefined, 'Wrong password'),
          want: {ok: false, message: 'Wrong password'},
        },
        {
          name: 'success without Return',
          text: login(undefined),
          want: {ok: false, message: 'success'},
        },
        {name: 'no Msg', text: '{}', want: {ok: false, message: ''}},
        {name: 'not JSON', text: '<html>', want: {ok: false, message: ''}},
        {name: 'a list', text: '[]', want: {ok: false, message: ''}},
        {
          name: 'user number 0',
          text: login({AuthKey: 'k', UserNo: 0}),
          want: {ok: false, message: ''},
        },
        {
          name: 'user number NaN',
          text: login({AuthKey: 'k', UserNo: 'abc'}),
          want: {ok: false, message: ''},
        },
        {
          name: 'fraction',
          text: login({AuthKey: 'k', UserNo: 4.5}),
          want: {ok: false, message: ''},
        },
        {
          name: 'beyond 32 bits',
          text: login({AuthKey: 'k', UserNo: 2147483648}),
          want: {ok: false, message: ''},
        },
        {name: 'no key', text: login({UserNo: 42}), want: {ok: false, message: ''}},
      ],
      (c) => readLoginResult(c.text, 'bob'),
    );
  });

  test('the token exchange answer', () => {
    assert.deepEqual(
      readTokenAnswer(
        JSON.stringify({
          authKey: 'k',
          userName: 'bob',
          userNo: '7',
          characterCount: 2,
          permission: '1',
          privilege: 3,
        }),
      ),
      {AuthKey: 'k', UserName: 'bob', UserNo: 7, CharacterCount: '2', Permission: 1, Privilege: 3},
    );
    assert.deepEqual(readTokenAnswer(JSON.stringify({authKey: 'k', userName: 'bob', userNo: 7})), {
      AuthKey: 'k',
      UserName: 'bob',
      UserNo: 7,
      CharacterCount: '0',
      Permission: 0,
      Privilege: 0,
    });
    const refused = [
      ['{"userNo": 7}', 'No auth key received'],
      ['{"authKey": "", "userNo": 7}', 'No auth key received'],
      ['{"authKey": "k"}', 'No valid user number received'],
      ['{"authKey": "k", "userNo": "NaN"}', 'No valid user number received'],
      ['{"authKey": "k", "userNo": null}', 'No valid user number received'],
      ['not json', 'The sign-in answer is not readable'],
      ['null', 'The sign-in answer is not readable'],
    ];
    for (const [text, error] of refused)
      assert.throws(
        () => readTokenAnswer(text),
        (e) => e === error,
        text,
      );
  });

  test('staff privilege and the website locale', () => {
    table(
      [
        {p: '3', want: true},
        {p: '03', want: true},
        {p: '12', want: true},
        {p: '2', want: false},
        {p: '', want: false},
        {p: 'abc', want: false},
        {p: '3.5', want: false},
        {p: '4abc', want: false},
        {p: '-3', want: false},
        {p: null, want: false},
      ],
      (c) => hasStaffPrivilege(c.p),
    );
    table(
      [
        {code: 'GER', want: 'de'},
        {code: 'EUR', want: 'en'},
        {code: 'FRA', want: 'fr'},
        {code: 'RUS', want: 'ru'},
        {code: 'XYZ', want: 'en'},
        {code: '__proto__', want: 'en'},
      ],
      (c) => websiteLocale(c.code),
    );
  });

  test("an older launcher's saved sign-in is read as UTF-8", () => {
    const encode = (value) => Buffer.from(JSON.stringify(value)).toString('base64');
    table(
      [
        {text: encode({u: 'bob', p: 'pässwört €'}), want: {u: 'bob', p: 'pässwört €'}},
        {text: encode({u: 'bob'}), want: null},
        {text: Buffer.from([0xff, 0xfe]).toString('base64'), want: null},
        {text: 'not base64 !', want: null},
        {text: null, want: null},
      ],
      (c) => decodeLegacyCredentials(c.text),
    );
  });
});

describe('running games', () => {
  test('the games launched first are forgotten first', () => {
    const games = {7: {launchedAt: 300}, 42: {launchedAt: 100}, 9: {}, 5: {launchedAt: 200}};
    table(
      [
        {count: 4, want: []},
        {count: 5, want: []},
        {count: 3, want: ['9']},
        {count: 2, want: ['9', '42']},
        {count: 1, want: ['9', '42', '5']},
        {count: -1, want: []},
        {count: 1.5, want: []},
        {count: '1', want: []},
      ],
      (c) => entriesToDrop(games, c.count),
    );
  });
});

describe('file-list progress', () => {
  const labels = {processing: 'Processing file...', progress: 'Progress...'};
  test("the dialog's lines", () => {
    table(
      [
        {
          state: {
            hashFileProgress: 12.5,
            processedFiles: 10,
            totalFiles: 80,
            currentProcessingFile: 'a/b.pak',
          },
          want: {
            barWidth: '12.5%',
            barText: '13%',
            fileLine: 'Processing file...: a/b.pak',
            progressLine: 'Progress... 10/80 (12.50%)',
          },
        },
        {
          state: {
            hashFileProgress: null,
            processedFiles: 0,
            totalFiles: 0,
            currentProcessingFile: '',
          },
          want: {
            barWidth: '0%',
            barText: '',
            fileLine: 'Processing file...: ',
            progressLine: 'Progress... 0/0',
          },
        },
        {
          state: {
            hashFileProgress: 140,
            processedFiles: 'x',
            totalFiles: undefined,
            currentProcessingFile: 7,
          },
          want: {
            barWidth: '100%',
            barText: '140%',
            fileLine: 'Processing file...: ',
            progressLine: 'Progress... 0/0 (140.00%)',
          },
        },
      ],
      (c) => hashProgressView(c.state, labels),
    );
  });
});

describe('home content', () => {
  test('links: http(s) only', () => {
    table(
      [
        {
          v: 'https://forum.brightfold.example/forum/1',
          want: 'https://forum.brightfold.example/forum/1',
        },
        {v: 'HTTP://Example.com/x', want: 'http://example.com/x'},
        {v: 'javascript:alert(1)', want: '#'},
        {v: ' javascript:alert(1)', want: '#'},
        {v: 'file:///etc/passwd', want: '#'},
        {v: 'data:text/html,x', want: '#'},
        {v: '//evil.example/x', want: '#'},
        {v: '#', want: '#'},
        {v: '', want: '#'},
        {v: 42, want: '#'},
      ],
      (c) => safeLink(c.v),
    );
    table(
      [
        {v: 'https://cdn.example/a.webp', want: 'https://cdn.example/a.webp'},
        {v: 'http://cdn.example/a.webp', want: null},
        {v: 'data:image/png;base64,AAAA', want: null},
        {v: '/assets/qmo-1.webp', want: null},
      ],
      (c) => safeImageUrl(c.v),
    );
    assert.equal(cssUrl('https://a.example/x");y:url(z'), 'url("https://a.example/x\\");y:url(z")');
  });

  test('news, player count and the start-page file', () => {
    const seven = Array.from({length: 7}, (_, i) => ({title: `t${i}`, link: 'https://a.example/'}));
    assert.equal(readNewsItems(JSON.stringify(seven)).length, 5);
    assert.deepEqual(readNewsItems('[{"title": "A & B"}, null, 5]'), [
      {title: 'A & B', link: '#'},
      {title: 'Untitled', link: '#'},
      {title: 'Untitled', link: '#'},
    ]);
    for (const bad of ['{}', 'garbage', 'null']) assert.equal(readNewsItems(bad), null, bad);
    table(
      [
        {v: '{"latest": {"players": 1234}}', want: 1234},
        {v: '{"latest": {"players": "56"}}', want: 56},
        {v: '{"latest": {"players": -1}}', want: null},
        {v: '{"latest": {}}', want: null},
        {v: '{}', want: null},
        {v: 'garbage', want: null},
      ],
      (c) => readPlayerCount(c.v),
    );
    assert.equal(readStartPage('[]'), null);
    assert.equal(readStartPage(undefined), null);
    const page = readStartPage({
      WARTUNG_enabled: 1,
      WARTUNG_info_text: 7,
      Advertisement_left_img_url: 'https://a.example/l.webp',
      Advertisement_left_text: 'L',
      Advertisement_mid_img_url: 'ftp://a.example/m.webp',
      Advertisement_mid_img_link_url: 'javascript:x',
    });
    assert.equal(page.maintenance, true);
    assert.equal(page.maintenanceText, '');
    assert.deepEqual(page.cards, [
      {image: 'https://a.example/l.webp', hasImage: true, text: 'L', link: null},
      {image: null, hasImage: true, text: '', link: '#'},
      {image: null, hasImage: false, text: '', link: null},
    ]);
  });

  test('the carousel order is a permutation; the count-up eases out', () => {
    let seed = 1;
    const random = () => ((seed = (seed * 16807) % 2147483647) - 1) / 2147483646;
    const order = shuffledOrder(107, random);
    assert.deepEqual(
      [...order].sort((a, b) => a - b),
      Array.from({length: 107}, (_, i) => i),
    );
    assert.notDeepEqual(
      order,
      Array.from({length: 107}, (_, i) => i),
    );
    assert.deepEqual(shuffledOrder(1), [0]);
    assert.deepEqual(shuffledOrder(0), []);
    table(
      [
        {t: 0, want: 0},
        {t: 0.5, want: 1080},
        {t: 1, want: 1234},
        {t: 2, want: 1234},
        {t: -1, want: 0},
      ],
      (c) => countUpValue(1234, c.t),
    );
  });
});
