// The settings menu, the game-folder dialog, the welcome of a first start, the language and the
// staff's file-list dialog, against the stand-in native side.

import assert from 'node:assert/strict';
import {describe, test} from 'node:test';

import {
  deferred,
  emit,
  FakeNative,
  readJson,
  settleBridge,
  until,
} from '../page/support/harness.mjs';

import {flowSuite, PLAYER, snapshot} from '../page_flow/support/flow.mjs';

const {withFlow} = flowSuite();
const TEXTS = readJson('web/translations.json');

const toast = (page) =>
  page.evaluate(() => [
    document.getElementById('toast-title').textContent,
    document.getElementById('toast-subtitle').textContent,
  ]);

async function settle(page, frame) {
  await settleBridge(page);
  await frame();
}

describe('first start', () => {
  test('welcome in the stored language, French chosen, a game folder saved, then the check', async () => {
    const native = new FakeNative({commands: {get_language_from_config: () => 'GER'}});
    native.on('dialog.open', () => '/home/player/Games/KAVO Velmor');
    await withFlow({native, storage: {}}, async ({page, frame}) => {
      await page.waitForSelector('#first-launch-modal');
      assert.equal(await page.textContent('.welcome-title'), TEXTS.GER.WELCOME_TO_LAUNCHER);
      // A second call in the same start shows no second dialog.
      await page.evaluate(() => window.App.showFirstLaunchModal());
      assert.equal(await page.locator('#first-launch-modal').count(), 1);

      await page.click('.welcome-language-btn');
      await page.click('.welcome-language-option[data-lang="FRA"]');
      await native.waitForCall('save_language_to_config');
      await until(
        page,
        () => document.querySelector('.welcome-title').textContent.includes('Bienvenue'),
        'the French welcome',
        {step: frame},
      );
      assert.deepEqual(native.callsOf('save_language_to_config')[0].args, {language: 'FRA'});
      assert.equal(await page.textContent('#launch-btn-text'), TEXTS.FRA.LAUNCH_GAME);
      assert.equal(await page.textContent('#language-name'), 'French');
      await snapshot(page, 'welcome-dialog.png');

      await page.click('.welcome-continue');
      await page.waitForSelector('#game-directory-dialog:not(.hidden)');
      await until(page, () => !document.getElementById('first-launch-modal'), 'the welcome to go');
      assert.equal(native.callsOf('save_language_to_config').length, 1, 'FRA is current');
      await page.click('#game-directory-browse');
      await until(
        page,
        () => document.getElementById('game-directory-input').value !== '/games/kavo',
        'the chosen folder',
      );
      assert.deepEqual(native.callsOf('dialog.open')[0].args, {
        directory: true,
        multiple: false,
        title: 'Select Game Directory',
      });
      assert.equal(native.callsOf('get_files_to_update').length, 0, 'nothing saved yet');
      await page.click('#game-directory-save');
      await native.waitForCall('get_files_to_update');
      assert.deepEqual(native.callsOf('save_game_path_to_config')[0].args, {
        path: '/home/player/Games/KAVO Velmor',
      });
      assert.equal(await page.evaluate(() => localStorage.getItem('isFirstLaunch')), 'false');
      await settle(page, frame);
      assert.equal(await page.isVisible('#game-directory-dialog'), false);
    });
  });

  test('cancelling the game folder leaves the first launch unfinished', async () => {
    const native = new FakeNative();
    await withFlow({native, storage: {}}, async ({page, context, advance}) => {
      await page.waitForSelector('#first-launch-modal');
      await page.click('.welcome-continue');
      await page.waitForSelector('#game-directory-dialog:not(.hidden)');
      await page.click('#game-directory-cancel');
      assert.equal(await page.evaluate(() => localStorage.getItem('isFirstLaunch')), null);
      // The next start greets again (the clock is the whole context's: it is moved by hand).
      const next = await context.newPage();
      await next.goto(page.url());
      await until(
        next,
        () => Boolean(document.getElementById('first-launch-modal')),
        'the welcome of the next start',
        {step: () => advance(100)},
      );
      await next.close();
    });
  });
});

describe('game folder', () => {
  test('blank, refused and accepted folders', async () => {
    const native = new FakeNative();
    await withFlow({native}, async ({page, frame}) => {
      await settle(page, frame);
      const saves = () => native.callsOf('save_game_path_to_config').length;
      await page.click('#settings-button');
      await page.click('#menu-game-directory');
      await page.waitForSelector('#game-directory-dialog:not(.hidden)');
      assert.equal(await page.inputValue('#game-directory-input'), '/games/kavo');
      assert.match(await page.getAttribute('#game-directory-input', 'placeholder'), /^\/home\//);
      await snapshot(page, 'game-folder-dialog.png');

      await page.fill('#game-directory-input', '   ');
      await page.click('#game-directory-save');
      assert.deepEqual(await toast(page), ['Invalid path', 'Please enter a valid game directory']);
      assert.equal(saves(), 0);

      // One toast per outcome: every toast shown from here on is recorded.
      await page.evaluate(() => {
        window.__toasts = [];
        const title = document.getElementById('toast-title');
        const subtitle = document.getElementById('toast-subtitle');
        new MutationObserver((records) => {
          for (const _ of records) window.__toasts.push([title.textContent, subtitle.textContent]);
        }).observe(title, {childList: true});
      });
      const toastsShown = () => page.evaluate(() => window.__toasts.splice(0));
      const saveError = TEXTS.EUR.GAME_PATH_SAVE_ERROR;

      native.on('save_game_path_to_config', () => {
        throw 'Path does not exist: /nope';
      });
      await page.fill('#game-directory-input', '/nope');
      await page.click('#game-directory-save');
      await native.waitForCall('save_game_path_to_config');
      await settleBridge(page);
      assert.deepEqual(await toast(page), [saveError, 'Path does not exist: /nope']);
      assert.equal(await page.isVisible('#game-directory-dialog'), true);

      native.on('save_game_path_to_config', () => {
        throw '';
      });
      await page.click('#game-directory-save');
      await native.waitForCall('save_game_path_to_config', 2);
      await settleBridge(page);
      assert.deepEqual(await toast(page), [saveError, 'Unknown error']);
      assert.equal(await page.isVisible('#game-directory-dialog'), true);
      assert.deepEqual(await toastsShown(), [
        [saveError, 'Path does not exist: /nope'],
        [saveError, 'Unknown error'],
      ]);

      // Cancel puts back the folder the dialog opened with.
      await page.click('#game-directory-cancel');
      assert.equal(await page.inputValue('#game-directory-input'), '/games/kavo');

      native.on('save_game_path_to_config', () => null);
      await page.click('#settings-button');
      await page.click('#menu-game-directory');
      await page.waitForSelector('#game-directory-dialog:not(.hidden)');
      await page.fill('#game-directory-input', '  /games/new  ');
      const checks = native.callsOf('get_files_to_update').length;
      await page.click('#game-directory-save');
      await native.waitForCall('get_files_to_update', checks + 1);
      assert.deepEqual(await toastsShown(), [[TEXTS.EUR.GAME_PATH_UPDATED, '/games/new']]);
      assert.deepEqual(native.callsOf('save_game_path_to_config').at(-1).args, {
        path: '/games/new',
      });
      assert.ok(native.callsOf('cancel_downloads').length > 0, "the old folder's work stops first");
      assert.equal(await page.isVisible('#game-directory-dialog'), false);
    });
  });
});

describe('settings menu', () => {
  test("the launcher update check reports what the shell's updater says", async () => {
    const cases = [
      {
        name: 'up to date',
        check: () => null,
        version: () => '1.0.0',
        toast: ['Launcher is up to date (v1.0.0)', 'No updates available'],
      },
      {
        name: 'available',
        check: () => ({version: '1.2.0', currentVersion: '1.0.0'}),
        version: () => '1.0.0',
        toast: ['Update available: 1.2.0', 'Current version: 1.0.0'],
      },
      {
        name: 'available without a version',
        check: () => ({}),
        version: () => '1.0.0',
        toast: ['Update available: new version', 'Current version: 1.0.0'],
      },
      {
        name: 'no version',
        check: () => null,
        version: () => {
          throw 'no version';
        },
        toast: ['Launcher is up to date (vunknown)', 'No updates available'],
      },
      {
        name: 'failure',
        check: () => {
          throw 'Signature check failed';
        },
        version: () => '1.0.0',
        toast: ['Update check failed', 'Signature check failed'],
      },
      {
        name: 'failure without a text',
        check: () => {
          throw ' ';
        },
        version: () => '1.0.0',
        toast: ['Update check failed', 'Unknown error'],
      },
    ];
    const native = new FakeNative();
    await withFlow({native}, async ({page, frame, advance}) => {
      await settle(page, frame);
      for (const c of cases) {
        native.on('updater.check', c.check);
        native.on('app.getVersion', c.version);
        await page.click('#settings-button');
        await page.waitForSelector('#settings-dropdown-wrapper.open');
        if (c.name === 'up to date') await snapshot(page, 'settings-menu.png');
        await page.click('#menu-check-launcher-update');
        await until(
          page,
          (want) => document.getElementById('toast-title').textContent === want,
          c.name,
          {arg: c.toast[0]},
        );
        assert.deepEqual(await toast(page), c.toast, c.name);
        await until(
          page,
          () => document.getElementById('settings-dropdown-wrapper').classList.contains('hidden'),
          'the menu to close',
          {step: () => advance(100)},
        );
        // The toast lies over the menu's first item until it hides itself.
        await until(
          page,
          () => !document.getElementById('update-toast').classList.contains('show'),
          'the toast to hide',
          {step: () => advance(500)},
        );
      }
    });
  });

  test('a language from the header; a refused save leaves the texts as they are', async () => {
    const native = new FakeNative();
    await withFlow({native}, async ({page, frame}) => {
      await settle(page, frame);
      await page.click('#language-button');
      await page.click('#language-list .region-option[data-lang="RUS"]');
      await until(
        page,
        () => document.getElementById('launch-btn-text').textContent === 'ЗАПУСК',
        'Russian texts',
        {step: frame},
      );
      const keys = await page.evaluate(() =>
        [...document.querySelectorAll('[data-translate]')]
          .filter((e) => e.textContent === e.dataset.translate)
          .map((e) => e.dataset.translate),
      );
      assert.deepEqual(keys, [], 'no element shows its key');

      native.on('save_language_to_config', () => {
        throw 'read-only settings file';
      });
      await page.click('#language-button');
      await page.click('#language-list .region-option[data-lang="GER"]');
      await native.waitForCall('save_language_to_config', 2);
      await settle(page, frame);
      assert.equal(await page.textContent('#launch-btn-text'), 'ЗАПУСК');
      assert.equal(await page.evaluate(() => window.App.currentLanguage), 'GER');
    });
  });
});

describe('file list', () => {
  test("the button follows the signed-in account's privilege", async () => {
    const cases = [
      ['3', true],
      ['03', true],
      ['10', true],
      ['2', false],
      ['', false],
      ['abc', false],
      ['3.5', false],
      ['4abc', false],
      [' 3', false],
    ];
    const native = new FakeNative();
    await withFlow({native}, async ({page, frame}) => {
      await settle(page, frame);
      for (const [privilege, shown] of cases) {
        await page.evaluate((value) => {
          localStorage.setItem('privilege', value);
          window.App.updateUIBasedOnPrivileges();
        }, privilege);
        assert.equal(await page.isVisible('#generate-hash-file'), shown, JSON.stringify(privilege));
      }
      // Sign-out takes the staff button away.
      await page.evaluate(() => window.App.logout());
      assert.equal(await page.isVisible('#generate-hash-file'), false);
    });
  });

  test('progress, a null percentage, success and the automatic close', async () => {
    const native = new FakeNative();
    const held = deferred();
    native.on('generate_hash_file', () => held.promise);
    await withFlow(
      {native, storage: {...PLAYER, privilege: '3'}},
      async ({page, frame, advance}) => {
        await settle(page, frame);
        await page.click('#generate-hash-file');
        await page.click('#generate-hash-file', {force: true});
        await native.waitForCall('generate_hash_file');
        assert.equal(
          await page.textContent('#hash-progress-text'),
          'Initializing hash generation...',
        );
        await emit(page, 'hash_file_progress', {
          current_file: 'data/<b>map</b>.pak',
          progress: 12.5,
          processed_files: 10,
          total_files: 80,
          total_size: 1,
        });
        const read = () =>
          page.evaluate(() => ({
            bar: document.getElementById('hash-progress-bar').style.width,
            percent: document.getElementById('hash-progress-percent').textContent,
            file: document.getElementById('hash-current-file').textContent,
            progress: document.getElementById('hash-progress-text').textContent,
          }));
        assert.deepEqual(await read(), {
          bar: '12.5%',
          percent: '13%',
          file: 'Processing file...: data/<b>map</b>.pak',
          progress: 'Progress... 10/80 (12.50%)',
        });
        await snapshot(page, 'file-list-dialog.png');
        await emit(page, 'hash_file_progress', {
          current_file: 'x',
          progress: null,
          processed_files: 11,
          total_files: 80,
          total_size: 1,
        });
        const withoutPercent = await read();
        assert.equal(withoutPercent.percent, '');
        assert.equal(withoutPercent.progress, 'Progress... 11/80');
        assert.doesNotMatch(JSON.stringify(withoutPercent), /NaN/);

        held.resolve('done');
        await settle(page, frame);
        assert.equal(native.callsOf('generate_hash_file').length, 1, 'one generation');
        assert.equal(await page.textContent('#hash-complete'), 'Hash file generation complete');
        await advance(4900);
        assert.equal(await page.isVisible('#hash-file-progress-modal'), true);
        await advance(700);
        await frame();
        assert.equal(await page.isVisible('#hash-file-progress-modal'), false);
        // The subscription ended with the generation.
        await emit(page, 'hash_file_progress', {
          current_file: 'late',
          progress: 50,
          processed_files: 40,
          total_files: 80,
          total_size: 1,
        });
        assert.equal(await page.evaluate(() => window.App.state.currentProcessingFile), '');
        assert.equal(await page.isDisabled('#generate-hash-file'), false);
      },
    );
  });

  test('a failed generation closes the dialog and says so', async () => {
    const native = new FakeNative();
    native.on('generate_hash_file', () => {
      throw 'No game folder';
    });
    await withFlow(
      {native, storage: {...PLAYER, privilege: '3'}},
      async ({page, frame, advance}) => {
        await settle(page, frame);
        await page.click('#generate-hash-file');
        await native.waitForCall('generate_hash_file');
        await settle(page, frame);
        await advance(600);
        await frame();
        assert.equal(await page.isVisible('#hash-file-progress-modal'), false);
        assert.deepEqual(await toast(page), ['Error generating hash file', '']);
        assert.equal(await page.evaluate(() => window.App.state.isGeneratingHashFile), false);
      },
    );
  });
});
