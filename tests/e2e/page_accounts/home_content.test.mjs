// The home page's content against the stand-in native side: news, player count, the start-page
// news file with good, broken and hostile content, and the background carousel.

import assert from 'node:assert/strict';
import {describe, test} from 'node:test';

import {callModule, FakeNative, readJson, settleBridge, until} from '../page/support/harness.mjs';

import {flowSuite, snapshot} from '../page_flow/support/flow.mjs';

const {withFlow} = flowSuite();
const FORUM = `https://${readJson('config/service_profile.json').forum_host}`;
const START_PAGE = 'https://launcher.kavo.example/gameserver/Launcher_StartPage_News.json';

function standIn({
  news = '[]',
  players = JSON.stringify({latest: {players: 1234}}),
  startPage,
} = {}) {
  const native = new FakeNative();
  native.on('fetch_news_feed', typeof news === 'function' ? news : () => news);
  native.on('fetch_player_count', typeof players === 'function' ? players : () => players);
  if (startPage) native.on('http.fetch', startPage);
  return native;
}

async function settle(page, frame) {
  await settleBridge(page);
  await frame();
}

// The start-page news file as the shell's HTTP request answers it.
function file(content, status = 200) {
  return ({url}) => {
    assert.equal(url, START_PAGE);
    return {
      status,
      headers: {},
      body: typeof content === 'string' ? content : JSON.stringify(content),
    };
  };
}

const newsItems = (page) =>
  page
    .locator('#news-feed-list .news-item')
    .evaluateAll((links) => links.map((link) => [link.textContent, link.getAttribute('href')]));

describe('news', () => {
  test('five items at most, titles as text, links only when http(s)', async () => {
    const items = [
      {title: 'A & B', link: `${FORUM}/forum/thread/1/`},
      {title: '<img src=x onerror="window.__pwned=1">', link: 'javascript:alert(1)'},
      {title: '', link: 'file:///etc/passwd'},
      {link: 'data:text/html,<script>alert(1)</script>'},
      {title: 'Plain', link: 'http://www.quellmoor.example/news'},
      {title: 'sixth', link: 'https://x.example/'},
      {title: 'seventh', link: 'https://x.example/'},
    ];
    const native = standIn({news: JSON.stringify(items)});
    await withFlow({native}, async ({page, frame}) => {
      await settle(page, frame);
      assert.deepEqual(await newsItems(page), [
        ['A & B', `${FORUM}/forum/thread/1/?l=1`],
        ['<img src=x onerror="window.__pwned=1">', '#'],
        ['Untitled', '#'],
        ['Untitled', '#'],
        ['Plain', 'http://www.quellmoor.example/news'],
      ]);
      assert.equal(await page.locator('#news-feed-list img').count(), 0);
      // A neutralised link opens nothing; a good one goes to the browser.
      await page.click('#news-feed-list .news-item >> nth=1');
      await page.click('#news-feed-list .news-item >> nth=0');
      await settle(page, frame);
      assert.deepEqual(
        native.callsOf('shell.open').map((c) => c.args.url),
        [`${FORUM}/forum/thread/1/?l=1`],
      );
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
    });
  });

  test('empty, failing and unreadable news', async () => {
    const cases = [
      {news: '[]', text: 'No news available'},
      {
        news: () => {
          throw 'HTTP 502';
        },
        text: 'Unable to load news',
      },
      {news: '{"not": "a list"}', text: 'Unable to load news'},
      {news: 'garbage', text: 'Unable to load news'},
    ];
    const native = standIn({news: JSON.stringify([{title: 'old', link: '#'}])});
    await withFlow({native}, async ({page, frame}) => {
      await settle(page, frame);
      for (const c of cases) {
        native.on('fetch_news_feed', typeof c.news === 'function' ? c.news : () => c.news);
        await callModule(page, 'homeContent.js', 'loadNewsFeed');
        assert.equal(await page.textContent('#news-feed-list'), c.text, String(c.news));
      }
    });
  });
});

describe('player count', () => {
  test('counts up to the number; anything else shows "--"', async () => {
    const cases = [
      {players: JSON.stringify({latest: {players: 1234}}), text: '1234'},
      {players: 'garbage', text: '--'},
      {players: JSON.stringify({latest: {players: 56}}), text: '56'},
      {players: JSON.stringify({latest: {players: 'lots'}}), text: '--'},
      {
        players: () => {
          throw 'timeout';
        },
        text: '--',
      },
    ];
    const native = standIn();
    await withFlow({native}, async ({page, frame, advance}) => {
      await settle(page, frame);
      for (const c of cases) {
        native.on(
          'fetch_player_count',
          typeof c.players === 'function' ? c.players : () => c.players,
        );
        await callModule(page, 'homeContent.js', 'loadPlayerCount');
        await advance(1100);
        assert.equal(await page.textContent('#player-count'), c.text, String(c.players));
      }
    });
  });

  test("one refresh a minute for the page's life, however often the start page loads", async () => {
    const native = standIn();
    await withFlow({native}, async ({page, frame, advance}) => {
      await settle(page, frame);
      await callModule(page, 'homeContent.js', 'LoadStartPage');
      await settle(page, frame);
      const before = native.callsOf('fetch_player_count').length;
      await advance(120000);
      await settle(page, frame);
      assert.equal(native.callsOf('fetch_player_count').length - before, 2);
    });
  });
});

describe('start-page news file', () => {
  const readCards = (page) =>
    page.evaluate(() =>
      [1, 2, 3].map((n) => ({
        href: document.getElementById(`AdImgId${n}Href`).getAttribute('href'),
        image: document.getElementById(`AdImgBg${n}`).style.backgroundImage,
        text: document.getElementById(`AdTextId${n}`).textContent,
      })),
    );

  test('maintenance notice and cards, hostile addresses refused', async () => {
    const startPage = file({
      WARTUNG_enabled: true,
      WARTUNG_info_text: '<b>Maintenance</b> until 18:00',
      Advertisement_left_img_url:
        'https://cdn.quellmoor.example/a.webp");background:url(https://evil.example/x',
      Advertisement_left_text: '<script>alert(1)</script>',
      Advertisement_left_img_link_url: `${FORUM}/support/tickets?l=2&x=1`,
      Advertisement_mid_img_url: 'http://insecure.example/b.webp',
      Advertisement_mid_text: 'Mid',
      Advertisement_mid_img_link_url: 'javascript:alert(1)',
      Advertisement_right_text: 'ignored without a picture',
    });
    const native = standIn({startPage});
    await withFlow({native}, async ({page, frame}) => {
      await settle(page, frame);
      await until(
        page,
        () => document.getElementById('maintenance-container').classList.contains('show'),
        'the notice',
        {step: frame},
      );
      assert.equal(await page.textContent('#NewsWartungTextId'), '<b>Maintenance</b> until 18:00');
      const cards = await readCards(page);
      assert.deepEqual(cards[0], {
        href: `${FORUM}/support/tickets?l=1&x=1`,
        image:
          'url("https://cdn.quellmoor.example/a.webp%22);background:url(https://evil.example/x")',
        text: '<script>alert(1)</script>',
      });
      assert.equal(cards[1].href, '#');
      assert.match(cards[1].image, /qmo-50-card\.webp/, 'an http picture is refused');
      assert.equal(cards[1].text, 'Mid');
      assert.match(cards[2].image, /qmo-59-card\.webp/);
      assert.equal(cards[2].text, 'Join our team!');
      assert.deepEqual(await page.evaluate(() => window.__cspViolations), []);
    });
  });

  test('a missing or broken file keeps the defaults; a disabled notice is emptied', async () => {
    const cases = [
      {name: '404', startPage: file('Not found', 404)},
      {name: 'not JSON', startPage: file('<html>')},
      {name: 'a list', startPage: file([1, 2])},
      {
        name: 'failing',
        startPage: () => {
          throw 'not on the allow-list';
        },
      },
      {name: 'disabled', startPage: file({WARTUNG_enabled: false, WARTUNG_info_text: 'old'})},
    ];
    const native = standIn({startPage: file({WARTUNG_enabled: true, WARTUNG_info_text: 'shown'})});
    await withFlow({native}, async ({page, frame}) => {
      await settle(page, frame);
      await until(
        page,
        () => document.getElementById('NewsWartungTextId').textContent === 'shown',
        'the notice',
        {step: frame},
      );
      for (const c of cases) {
        native.on('http.fetch', c.startPage);
        await callModule(page, 'homeContent.js', 'LoadStartPage');
        await settle(page, frame);
        const disabled = c.name === 'disabled';
        assert.equal(await page.isVisible('#maintenance-container'), !disabled, c.name);
        assert.equal(await page.textContent('#NewsWartungTextId'), disabled ? '' : 'shown', c.name);
        const cards = await readCards(page);
        assert.deepEqual(
          cards.map((card) => card.text),
          ['Visit our partner!', 'Come to our forum!', 'Join our team!'],
          c.name,
        );
      }
    });
  });
});

describe('background', () => {
  test('one picture at a time, each loaded when first shown; all 107 before any repeats', async () => {
    const native = standIn({
      news: JSON.stringify([
        {title: 'Patch 1.4: the marsh roads are open', link: `${FORUM}/forum/thread/14/`},
        {title: 'Guild week starts on Friday', link: `${FORUM}/forum/thread/15/`},
        {title: 'Server maintenance notes', link: `${FORUM}/forum/thread/16/`},
      ]),
      startPage: file({
        WARTUNG_enabled: true,
        WARTUNG_info_text: 'Maintenance on Thursday from 06:00 to 08:00.',
      }),
    });
    await withFlow({native}, async ({page, frame, advance}) => {
      await settle(page, frame);
      const state = () =>
        page.evaluate(() => {
          const layers = [...document.querySelectorAll('#home-bg-container .home-bg-layer')];
          return {
            count: layers.length,
            active: layers.filter((l) => l.classList.contains('active')).map((l) => l.dataset.bg),
            loaded: layers.filter((l) => l.style.backgroundImage !== '').length,
          };
        });
      const first = await state();
      assert.equal(first.count, 107);
      assert.equal(first.active.length, 1);
      assert.equal(first.loaded, 1);
      await advance(1100);
      await snapshot(page, 'home-content.png');
      const seen = new Set(first.active);
      // Straight to each change: the minute's player count and the frames in between do
      // not matter here.
      const nextPicture = () => page.clock.fastForward(900000);
      // A layer that has faded out lets go of its picture: only the shown one holds one.
      await nextPicture();
      await until(
        page,
        () =>
          [...document.querySelectorAll('#home-bg-container .home-bg-layer')].filter(
            (layer) => layer.style.backgroundImage !== '',
          ).length === 1,
        'the faded picture to be let go',
      );
      seen.add((await state()).active[0]);
      for (let i = 2; i < 107; i++) {
        await nextPicture();
        const now = await state();
        assert.equal(now.active.length, 1);
        // Changed faster than a fade runs: the shown one and the one fading out, no more.
        assert.ok(now.loaded <= 2, `${now.loaded} layers hold a picture`);
        seen.add(now.active[0]);
      }
      assert.equal(seen.size, 107);
      await nextPicture();
      assert.deepEqual((await state()).active, first.active, 'the order starts again');
    });
  });
});
