// The toast and the loading dialog with its file-server check.

import assert from 'node:assert/strict';
import {describe, test} from 'node:test';

import {
  artifactPath,
  callModule,
  deferred,
  FakeNative,
  launcherSuite,
  readJson,
  settleBridge,
} from './support/harness.mjs';

const {withLauncher} = launcherSuite();
const TRANSLATIONS = readJson('web/translations.json');

describe('toast', () => {
  // A window whose clock stands still once start-up is done; the test moves it.
  const withPausedClock = (body) =>
    withLauncher({pausedClock: true}, async (launcher) => {
      const {page} = launcher;
      const show = (...args) => callModule(page, 'toast.js', 'showUpdateNotification', ...args);
      const toast = () =>
        page.evaluate(() => {
          const element = document.getElementById('update-toast');
          const shownIcon = [...element.querySelectorAll('.ti')].find(
            (icon) => getComputedStyle(icon).display !== 'none',
          );
          return {
            shown: element.classList.contains('show'),
            title: document.getElementById('toast-title').textContent,
            subtitle: document.getElementById('toast-subtitle').textContent,
            icon: shownIcon ? shownIcon.classList[1].replace('ti-', '') : null,
            closable: !document.getElementById('toast-close').classList.contains('hidden'),
            elements: element.querySelectorAll('img, b').length,
          };
        });
      await body({...launcher, show, toast});
    });

  test('a toast hides itself after 4000 ms, and a new one restarts the time', async () => {
    await withPausedClock(async ({page, show, toast}) => {
      await show('success', 'Game directory saved', '/games/kavo');
      assert.deepEqual(await toast(), {
        shown: true,
        title: 'Game directory saved',
        subtitle: '/games/kavo',
        icon: 'success',
        closable: false,
        elements: 0,
      });
      await page.clock.runFor(3000);
      await show('warning', 'Download warning', '');
      await page.clock.runFor(3999);
      assert.equal((await toast()).shown, true, 'the second toast restarted the 4000 ms');
      await page.clock.runFor(1);
      assert.equal((await toast()).shown, false);
    });
  });

  test('checking and persistent toasts stay; the close button hides a persistent one', async () => {
    await withPausedClock(async ({page, show, toast}) => {
      await show('checking');
      assert.deepEqual(
        {...(await toast())},
        {
          shown: true,
          title: 'Checking...',
          subtitle: '',
          icon: 'checking',
          closable: false,
          elements: 0,
        },
      );
      await page.clock.runFor(60_000);
      assert.equal((await toast()).shown, true, 'a checking toast never hides by itself');

      await show('success', 'Done', '');
      await show('error', 'Update Error', 'Disk full', true);
      await page.clock.runFor(60_000);
      const persistent = await toast();
      assert.equal(
        persistent.shown,
        true,
        'the pending auto-hide of the earlier toast was cancelled',
      );
      assert.equal(persistent.icon, 'error');
      assert.equal(persistent.closable, true);
      await page.click('#toast-close');
      assert.equal((await toast()).shown, false);
    });
  });

  test('an unknown state keeps the icon, and texts are shown as text', async () => {
    await withPausedClock(async ({show, toast}) => {
      await show('warning', 'Slow download', '');
      await show('info', '<img src=x>', '<b>bold</b>');
      assert.deepEqual(await toast(), {
        shown: true,
        title: '<img src=x>',
        subtitle: '<b>bold</b>',
        icon: 'warning',
        closable: false,
        elements: 0,
      });
      await show('upToDate', '', undefined);
      const upToDate = await toast();
      assert.equal(upToDate.icon, 'success');
      assert.equal(upToDate.title, 'Checking...');
    });
  });
});

describe('loading dialog', () => {
  const loading = (page) =>
    page.evaluate(() => {
      const shown = (id) => {
        const element = document.getElementById(id);
        return !element.classList.contains('hidden') && !element.closest('.hidden');
      };
      return {
        shown: shown('loading-modal'),
        message: document.getElementById('loading-message').textContent,
        error: shown('loading-error') ? document.getElementById('loading-error').textContent : null,
        buttons: shown('loading-actions')
          ? [...document.querySelectorAll('#loading-actions button')].map((b) => b.textContent)
          : [],
      };
    });

  test('start-up shows the dialog while the server check runs and hides it on an answer', async () => {
    const gate = deferred();
    const native = new FakeNative({commands: {check_server_connection: () => gate.promise}});
    await withLauncher({native}, async ({page}) => {
      assert.deepEqual(await loading(page), {
        shown: true,
        message: 'Checking server connection...',
        error: null,
        buttons: [],
      });
      gate.resolve(true);
      await page.waitForSelector('#loading-modal', {state: 'hidden'});
    });
  });

  test('a failed check shows the error with Refresh and EXIT; Refresh checks again', async () => {
    const answers = [deferred(), deferred()];
    const native = new FakeNative({
      commands: {
        check_server_connection: () =>
          answers[native.callsOf('check_server_connection').length - 1].promise,
      },
    });
    await withLauncher({native}, async ({page}) => {
      answers[0].reject('Failed to reach the file server');
      await page.waitForSelector('#loading-actions', {state: 'visible'});
      assert.deepEqual(await loading(page), {
        shown: true,
        message: 'Checking server connection...',
        error: TRANSLATIONS.EUR.SERVER_CONNECTION_ERROR,
        buttons: ['Refresh', 'EXIT'],
      });
      await page.screenshot({path: artifactPath('loading-error.png')});

      await page.click('#loading-refresh');
      await native.waitForCall('check_server_connection', 2);
      const checking = await loading(page);
      assert.equal(checking.shown, true);
      assert.deepEqual(
        [checking.error, checking.buttons],
        [null, []],
        'the error and buttons hide while checking',
      );
      answers[1].resolve(true);
      await page.waitForSelector('#loading-modal', {state: 'hidden'});
      assert.equal(native.callsOf('window.close').length, 0);
    });
  });

  test('EXIT after a failed check closes the window, in the language of the settings', async () => {
    const native = new FakeNative({
      commands: {
        get_language_from_config: () => 'GER',
        check_server_connection: () => {
          throw 'Failed to reach the file server';
        },
      },
    });
    await withLauncher({native}, async ({page}) => {
      await page.waitForSelector('#loading-actions', {state: 'visible'});
      const shown = await loading(page);
      assert.deepEqual(
        [shown.message, shown.error, shown.buttons],
        [
          TRANSLATIONS.GER.CHECKING_SERVER_CONNECTION,
          TRANSLATIONS.GER.SERVER_CONNECTION_ERROR,
          [TRANSLATIONS.GER.REFRESH, TRANSLATIONS.GER.EXIT],
        ],
      );
      await page.click('#loading-exit');
      await native.waitForCall('window.close');
      await settleBridge(page);
      assert.equal(native.callsOf('check_server_connection').length, 1);
    });
  });

  test('only a true answer counts as connected, and every answer closes the dialog', async () => {
    const cases = [
      {name: 'true', answer: true, want: true},
      {name: 'false', answer: false, want: false},
      {name: 'the text "true"', answer: 'true', want: false},
      {name: 'one', answer: 1, want: false},
      {name: 'null', answer: null, want: false},
      {name: 'an object', answer: {connected: true}, want: false},
    ];
    const native = new FakeNative();
    await withLauncher({native}, async ({page}) => {
      await page.waitForSelector('#loading-modal', {state: 'hidden'});
      for (const {name, answer, want} of cases) {
        native.on('check_server_connection', () => answer);
        assert.equal(await page.evaluate(() => window.App.checkServerConnection()), want, name);
        assert.deepEqual(await loading(page), {...(await loading(page)), shown: false}, name);
      }
    });
  });
});
