// What the player must be able to see and reach at the window's size: every status text and
// button text whole in each language, the toast above whatever dialog is open and beside any open
// header menu, and the dialogs at their widths.

import assert from 'node:assert/strict';
import {readFileSync} from 'node:fs';
import path from 'node:path';
import {describe, test} from 'node:test';

import {
  artifactPath,
  callModule,
  DESIGN,
  launcherSuite,
  readJson,
  settleBridge,
  SOURCE_DIR,
  until,
  WAIT_LIMIT_MS,
} from './support/harness.mjs';

const {withLauncher} = launcherSuite();
const FIT_PROBE = readFileSync(path.join(SOURCE_DIR, 'tests/e2e/label_fit_probe.js'), 'utf8');
const MENU_PROBE = readFileSync(path.join(SOURCE_DIR, 'tests/e2e/menu_clear_probe.js'), 'utf8');
const GER = readJson('web/translations.json').GER;

// Hides every dialog and menu again.
function closeEverything(page) {
  return page.evaluate(() => {
    for (const modal of document.querySelectorAll('.modal')) modal.classList.add('hidden');
    for (const panel of document.querySelectorAll('.dropdown-panel')) panel.classList.add('hidden');
    document.getElementById('settings-dropdown-wrapper').classList.remove('open');
  });
}

describe('status texts', () => {
  test('every status text and button text of the four languages is readable whole', async () => {
    await withLauncher({}, async ({page}) => {
      await settleBridge(page);
      await closeEverything(page);
      assert.deepEqual(await page.evaluate(`(${FIT_PROBE})()`), []);

      // The longest label as the player sees it, for the eye.
      await page.evaluate((label) => {
        for (const state of document.querySelectorAll('.status-state')) {
          state.classList.toggle('active', state.id === 'status-downloading');
        }
        document.getElementById('dl-status-label').textContent = label;
        document.getElementById('btn-pause-resume').classList.add('active');
      }, `${GER.VERIFYING_FILES} (1234/5678)`);
      await page.screenshot({path: artifactPath('status-long-label.png')});
    });
  });
});

describe('toast', () => {
  // Each dialog and menu, opened as the page opens it.
  const openers = [
    ['loading dialog', (page) => page.evaluate(() => window.App.showLoadingModal('Checking...'))],
    [
      'file-list dialog',
      (page) =>
        page.evaluate(() => {
          document.getElementById('hash-file-progress-modal').classList.remove('hidden');
        }),
    ],
    [
      'game folder dialog',
      async (page) => {
        await page.click('#settings-button');
        await page.click('#menu-game-directory');
      },
    ],
    ['add-account dialog', (page) => page.evaluate(() => window.App.openAddAccountModal('Aria'))],
    [
      'remove-account dialog',
      (page) =>
        page.evaluate(() => window.App.openDeleteAccountModal({userNo: '7', userName: 'Bren'})),
    ],
    ['welcome dialog', (page) => page.evaluate(() => window.App.showFirstLaunchModal())],
  ];

  test('a toast lies above every dialog and its backdrop, and its close button answers', async () => {
    await withLauncher({}, async ({page}) => {
      await settleBridge(page);
      for (const [name, open] of openers) {
        await closeEverything(page);
        await open(page);
        await callModule(
          page,
          'toast.js',
          'showUpdateNotification',
          'error',
          'Failed to save',
          'Path does not exist: /nope',
          true,
        );
        // Once it has slid in, the toast is what lies at its own title and close button.
        const onTop = await until(
          page,
          () => {
            const toast = document.getElementById('update-toast');
            if (
              getComputedStyle(toast).transform !== 'none' ||
              getComputedStyle(toast).opacity !== '1'
            ) {
              return null;
            }
            const hits = ['toast-title', 'toast-close'].map((id) => {
              const box = document.getElementById(id).getBoundingClientRect();
              const hit = document.elementFromPoint(
                box.left + box.width / 2,
                box.top + box.height / 2,
              );
              return Boolean(hit && toast.contains(hit));
            });
            return {hits};
          },
          `the toast over the ${name}`,
        );
        assert.deepEqual(onTop.hits, [true, true], name);
        if (name === 'add-account dialog') {
          await page.screenshot({path: artifactPath('toast-over-dialog.png')});
        }
        await page.click('#toast-close');
        await until(
          page,
          () => !document.getElementById('update-toast').classList.contains('show'),
          `the toast closed over the ${name}`,
        );
      }
    });
  });
});

describe('toast beside the header menus', () => {
  const MENUS = [
    ['language list', '#language-button'],
    ['accounts menu', '#account-btn'],
    ['settings menu', '#settings-button'],
  ];
  // Saved accounts enough for the accounts menu at its tallest (its list scrolls past 200 px).
  const ACCOUNTS = JSON.stringify(
    ['Aria', 'Bren', 'Cato', 'Dara', 'Emrys', 'Fenwick-the-Long-Named'].map((userName, i) => ({
      userNo: String(40 + i),
      userName,
      credentials: true,
      lastUsed: i,
    })),
  );
  const REPORT =
    '2 file(s) failed to download: Data/maps/world.pak: Server returned status: 503 Service ' +
    'Unavailable; Data/ui.pak: Server returned status: 503 Service Unavailable';

  // Waits until the toast and every open menu stand whole and clear of each other (the probe
  // answers null while either still moves); fails with what was wrong at the last look.
  async function expectClear(page, what) {
    const end = Date.now() + WAIT_LIMIT_MS;
    for (;;) {
      const problems = await page.evaluate(`(${MENU_PROBE})()`);
      if (Array.isArray(problems) && problems.length === 0) return;
      if (Date.now() > end) assert.fail(`${what}: ${JSON.stringify(problems)}`);
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  }

  const showToast = (page, state, title, subtitle, persistent) =>
    callModule(page, 'toast.js', 'showUpdateNotification', state, title, subtitle, persistent);

  // With the lasting "Update Error" toast out, the player picks each language from the list,
  // then opens and closes each menu; a 4-second toast shown while a menu is open stands aside
  // as well. At the design size and zoomed out to fit a smaller window.
  for (const viewport of [DESIGN, {width: 1026, height: 608}]) {
    test(`an open header menu is never covered by the toast (${viewport.width} x ${viewport.height})`, async () => {
      await withLauncher({viewport}, async ({page}) => {
        await settleBridge(page);
        await page.evaluate(
          (accounts) => localStorage.setItem('kavo_accounts', accounts),
          ACCOUNTS,
        );
        await showToast(page, 'error', 'Update Error', REPORT, true);
        await expectClear(page, 'the toast alone');
        for (const code of ['GER', 'FRA', 'RUS', 'EUR']) {
          await page.click('#language-button');
          await expectClear(page, `${code}: the language list open`);
          await page.click(`#language-list [data-lang="${code}"]`);
          await until(page, (c) => window.App.currentLanguage === c, `${code} chosen`, {arg: code});
          await expectClear(page, `${code}: the language list closed`);
          for (const [name, button] of MENUS.slice(1)) {
            await page.click(button);
            await expectClear(page, `${code}: the ${name} open`);
            if (viewport === DESIGN && code === 'RUS') {
              await page.screenshot({
                path: artifactPath(`toast-beside-${name.replace(' ', '-')}.png`),
              });
            }
            await showToast(page, 'success', 'Game directory saved', '/games/kavo', false);
            await expectClear(page, `${code}: a short toast beside the ${name}`);
            await showToast(page, 'error', 'Update Error', REPORT, true);
            await page.click(button);
            await expectClear(page, `${code}: the ${name} closed`);
          }
        }
        // The toast still shows above the dialogs once the menus are closed.
        await page.click('#settings-button');
        await page.click('#menu-game-directory');
        await page.waitForSelector('#game-directory-dialog:not(.hidden)');
        await expectClear(page, 'the game folder dialog');
      });
    });
  }
});

describe('dialogs', () => {
  test('the add-account, game folder and welcome dialogs have their widths', async () => {
    await withLauncher({}, async ({page}) => {
      await settleBridge(page);
      const width = (selector) =>
        page.evaluate((s) => document.querySelector(s).getBoundingClientRect().width, selector);
      await page.evaluate(() => window.App.openAddAccountModal());
      assert.equal(await width('#add-account-modal .dialog-box'), 360);
      await closeEverything(page);
      await page.click('#settings-button');
      await page.click('#menu-game-directory');
      await page.waitForSelector('#game-directory-dialog:not(.hidden)');
      assert.equal(await width('#game-directory-dialog .dialog-box'), 480);
      await closeEverything(page);
      await page.evaluate(() => window.App.showFirstLaunchModal());
      await page.waitForSelector('#first-launch-modal .welcome-box');
      // The box grows from 95 % as it appears: its laid-out width is what the player gets.
      assert.equal(
        await page.evaluate(
          () => document.querySelector('#first-launch-modal .welcome-box').offsetWidth,
        ),
        420,
      );
      await page.screenshot({path: artifactPath('welcome-width.png')});
    });
  });
});

describe('pictures', () => {
  test('each picture drawn to cover an area is stored at about the size it is drawn', async () => {
    await withLauncher({}, async ({page}) => {
      await settleBridge(page);
      await page.waitForFunction(() =>
        document.getElementById('AdImgBg1')?.style.backgroundImage.includes('url('),
      );
      // A picture decodes whole: one stored larger than it is drawn holds memory for pixels
      // nobody sees. A card zooms its picture by 5 % under the pointer, so a picture may be up
      // to that much larger, with room for rounding.
      const oversized = await page.evaluate(async () => {
        const found = [];
        for (const element of document.querySelectorAll('*')) {
          const style = getComputedStyle(element);
          const address = /^url\("(.+)"\)$/.exec(style.backgroundImage)?.[1];
          if (!address || style.backgroundSize !== 'cover') continue;
          const picture = new Image();
          picture.src = address;
          await picture.decode();
          const area =
            style.backgroundAttachment === 'fixed'
              ? {width: innerWidth, height: innerHeight}
              : element.getBoundingClientRect();
          const drawn = Math.max(
            area.width / picture.naturalWidth,
            area.height / picture.naturalHeight,
          );
          if (1 / drawn > 1.1) found.push(`${address} stored at ${(1 / drawn).toFixed(2)}x`);
        }
        return found;
      });
      assert.deepEqual(oversized, []);
    });
  });
});
