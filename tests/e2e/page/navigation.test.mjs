// The router and the page's languages.

import assert from 'node:assert/strict';
import {describe, test} from 'node:test';

import {
  artifactPath,
  FakeNative,
  launcherSuite,
  readJson,
  settleBridge,
  until,
} from './support/harness.mjs';

const {withLauncher} = launcherSuite();
const TRANSLATIONS = readJson('web/translations.json');

// Every translated element's key and shown text.
function translatedTexts(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll('[data-translate]')].map((element) => ({
      key: element.dataset.translate,
      text: element.textContent,
    })),
  );
}

describe('router', () => {
  test('a home page that cannot be fetched shows the loading error', async () => {
    const beforeLoad = (page) =>
      page.route('**/home.html', (route) => route.fulfill({status: 404, body: 'missing'}));
    await withLauncher({beforeLoad, waitForReady: false}, async ({page, console}) => {
      const heading = page.locator('#app h2.route-error');
      await heading.waitFor();
      assert.equal(await heading.textContent(), 'Loading error');
      assert.equal(await page.locator('#home-page').count(), 0);
      assert.ok(
        console.some((line) => line.includes('HTTP error! status: 404')),
        console.join('\n'),
      );
    });
  });

  test('an unknown hash shows the home page, and the same route again fetches nothing', async () => {
    await withLauncher({hash: '#nowhere'}, async ({page}) => {
      const fetches = [];
      page.on('request', (request) => {
        if (request.url().endsWith('/home.html')) fetches.push(request.url());
      });
      assert.equal(await page.title(), 'Home');
      await page.waitForFunction(() => window.location.hash === '#home');
      for (const hash of ['#elsewhere', '#home']) {
        await page.evaluate((h) => {
          window.location.hash = h;
        }, hash);
        await page.waitForFunction((h) => window.location.hash === h, hash);
        await page.evaluate(() => window.App.Router.navigate());
      }
      assert.equal(await page.locator('#home-page').count(), 1);
      assert.deepEqual(fetches, []);
    });
  });
});

describe('languages', () => {
  test('the texts follow the language of the settings file', async () => {
    for (const code of ['GER', 'EUR', 'FRA', 'RUS']) {
      const native = new FakeNative({commands: {get_language_from_config: () => code}});
      await withLauncher({native}, async ({page}) => {
        const texts = await translatedTexts(page);
        assert.ok(texts.length > 0);
        for (const {key, text} of texts)
          assert.equal(text, TRANSLATIONS[code][key], `${code} ${key}`);
        assert.equal(await page.inputValue('#language-selector'), code);
        const marked = await page
          .locator('#language-list .region-option.active')
          .getAttribute('data-lang');
        assert.equal(marked, code);
        if (code === 'RUS') await page.screenshot({path: artifactPath('shell-rus.png')});
      });
    }
  });

  test('an unreadable language setting or translation file falls back as documented', async () => {
    const cases = [
      {
        name: 'language read rejected',
        language: () => {
          throw 'config.ini unreadable';
        },
        want: 'EUR',
      },
      {name: 'unknown language code', language: () => 'XYZ', want: 'EUR'},
      {name: 'language answer not a text', language: () => ({code: 'GER'}), want: 'EUR'},
      {
        name: 'translations answer 500',
        language: () => 'GER',
        translations: (route) => route.fulfill({status: 500, body: ''}),
        want: 'GER',
        keysShown: true,
      },
      {
        name: 'translations not JSON',
        language: () => 'FRA',
        translations: (route) =>
          route.fulfill({status: 200, contentType: 'application/json', body: '{"FRA": {'}),
        want: 'FRA',
        keysShown: true,
      },
    ];
    for (const {name, language, translations, want, keysShown = false} of cases) {
      const native = new FakeNative({commands: {get_language_from_config: language}});
      const beforeLoad = async (page) => {
        if (translations) await page.route('**/translations.json', translations);
      };
      await withLauncher({native, beforeLoad}, async ({page}) => {
        assert.equal(await page.evaluate(() => window.App.currentLanguage), want, name);
        for (const {key, text} of await translatedTexts(page)) {
          assert.equal(text, keysShown ? key : TRANSLATIONS[want][key], `${name}: ${key}`);
        }
      });
    }
  });

  test('choosing a language in the header saves it and switches every text', async () => {
    const native = new FakeNative();
    await withLauncher({native}, async ({page}) => {
      // A returning window checks its files at start and redraws once the check is done; the
      // language changes after that.
      await until(page, () => window.App.state.currentUpdateMode === 'ready', 'the start-up check');
      await settleBridge(page);
      const statusAsked = native.callsOf('get_game_status').length;
      await page.click('#language-button');
      assert.ok(await page.locator('#language-list').isVisible());
      await page.click('#language-list .region-option[data-lang="FRA"]');
      assert.equal(await page.locator('#language-list').isVisible(), false);
      await native.waitForCall('get_game_status', statusAsked + 1);
      assert.deepEqual(
        native.callsOf('save_language_to_config').map((call) => call.args),
        [{language: 'FRA'}],
      );
      for (const {key, text} of await translatedTexts(page))
        assert.equal(text, TRANSLATIONS.FRA[key], key);
      assert.equal(await page.textContent('#language-name'), 'French');

      // The list closes on a click anywhere else.
      await page.click('#language-button');
      await page.mouse.click(640, 400);
      assert.equal(await page.locator('#language-list').isVisible(), false);

      // The current language again changes nothing.
      await page.click('#language-button');
      await page.click('#language-list .region-option[data-lang="FRA"]');
      await settleBridge(page);
      assert.equal(native.callsOf('save_language_to_config').length, 1);
    });
  });

  test('a language that cannot be saved leaves the texts as they were', async () => {
    const native = new FakeNative({
      commands: {
        save_language_to_config: () => {
          throw 'Failed to write config.ini';
        },
      },
    });
    await withLauncher({native}, async ({page}) => {
      // A returning window checks its files at start and redraws once the check is done; the
      // language changes after that.
      await until(page, () => window.App.state.currentUpdateMode === 'ready', 'the start-up check');
      await settleBridge(page);
      const statusAsked = native.callsOf('get_game_status').length;
      await page.click('#language-button');
      await page.click('#language-list .region-option[data-lang="RUS"]');
      await native.waitForCall('save_language_to_config');
      await settleBridge(page);
      for (const {key, text} of await translatedTexts(page))
        assert.equal(text, TRANSLATIONS.EUR[key], key);
      assert.equal(native.callsOf('get_game_status').length, statusAsked);
    });
  });
});
