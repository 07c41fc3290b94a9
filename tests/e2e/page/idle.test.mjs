// The window at rest: nothing animates that the player cannot see, and no script keeps asking for
// frames. Either would redraw the window without end (a spinner in a hidden toast once kept the
// web process and the X server busy at several cores).

import assert from 'node:assert/strict';
import {readFileSync} from 'node:fs';
import path from 'node:path';
import {describe, test} from 'node:test';

import {FakeNative, launcherSuite, SOURCE_DIR, transitionsEnded, until, WAIT_LIMIT_MS} from './support/harness.mjs';

const {withLauncher} = launcherSuite();
const IDLE_PROBE = readFileSync(path.join(SOURCE_DIR, 'tests/e2e/idle_probe.js'), 'utf8');
// No frame asked for during this long (on the page's clock) is a page that has stopped asking.
const QUIET_MS = 1000;

// Notes when the page last asked for an animation frame, and who asked.
function recordFrameRequests(page) {
  return page.addInitScript(() => {
    window.__lastFrameRequest = {at: 0, by: ''};
    const request = window.requestAnimationFrame.bind(window);
    window.requestAnimationFrame = (callback) => {
      window.__lastFrameRequest = {at: performance.now(), by: new Error().stack};
      return request(callback);
    };
  });
}

const hiddenAnimations = (page) => page.evaluate(`(${IDLE_PROBE})()`);

// The CSS animations that run, as "name on first-class".
const runningAnimations = (page) => page.evaluate(
    () => document.getAnimations()
              .filter((animation) => animation.playState === 'running' && animation.animationName)
              .map(
                  (animation) =>
                      `${animation.animationName} on ${animation.effect.target.classList[0]}`));

// Waits until no frame has been asked for during QUIET_MS: animation libraries tick for a while
// after their last tween, then stop.
async function waitForNoFrames(page) {
  const deadline = Date.now() + WAIT_LIMIT_MS;
  for (;;) {
    const last = await page.evaluate(() => ({
                                       since: performance.now() - window.__lastFrameRequest.at,
                                       by: window.__lastFrameRequest.by
                                     }));
    if (last.since >= QUIET_MS) return;
    if (Date.now() > deadline) assert.fail(`the page keeps asking for frames:\n${last.by}`);
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

// Start-up's file check has ended: the status area rests on ready.
const checkEnded = (page) => until(
    page, () => window.App.state.currentUpdateMode === 'ready' && !window.App.state.isCheckingForUpdates,
    'the start-up check to end');

// Settled: no transition is under way and no script asks for frames. Then whatever still
// animates must be something the player sees.
async function atRest(launcher) {
  await transitionsEnded(launcher.page);
  await waitForNoFrames(launcher.page);
  assert.deepEqual(await hiddenAnimations(launcher.page), []);
}

describe('the window at rest', () => {
  test('the probe sees a hidden element that animates', async () => {
    await withLauncher({}, async ({page}) => {
      await page.evaluate(() => {
        const spinner = document.createElement('div');
        spinner.className = 'loading-spinner';
        spinner.id = 'hidden-spinner';
        document.getElementById('update-toast').append(spinner);
      });
      assert.ok((await hiddenAnimations(page))
                    .includes('div#hidden-spinner.loading-spinner in #update-toast: spin'));
    });
  });

  const cases = [
    {
      name: 'no connection: the loading dialog shows its error',
      native: () => new FakeNative({
        commands: {check_server_connection: () => { throw 'error sending request'; }},
      }),
      settle: (page) => page.waitForSelector('#loading-error', {state: 'visible'}),
    },
    {
      name: 'connected: the home page with nothing to do',
      native: () => new FakeNative(),
      settle: checkEnded,
    },
    {
      name: 'a checking toast came and went',
      native: () => new FakeNative(),
      settle: async (page) => {
        await checkEnded(page);
        await page.evaluate(() => window.App.showUpdateNotification('checking'));
        // Once it has slid in: at its first frames it is still transparent.
        await until(
            page,
            () => document.getElementById('update-toast')
                      .getAnimations()
                      .every((animation) => animation.animationName),
            'the toast to slide in');
        assert.ok((await runningAnimations(page)).includes('spin on ti'), 'the arc spins while shown');
        assert.deepEqual(await hiddenAnimations(page), []);
        await page.evaluate(() => window.App.hideUpdateNotification());
      },
    },
    {
      name: 'the loading dialog came and went',
      native: () => new FakeNative(),
      settle: async (page) => {
        await checkEnded(page);
        await page.evaluate(() => window.App.showLoadingModal('Checking...'));
        assert.ok((await runningAnimations(page)).includes('spin on loading-spinner'),
                  'the dialog\'s spinner turns while shown');
        assert.deepEqual(await hiddenAnimations(page), []);
        await page.evaluate(() => window.App.hideLoadingModal());
      },
    },
  ];
  for (const {name, native, settle} of cases) {
    test(name, async () => {
      await withLauncher({native: native(), beforeLoad: recordFrameRequests}, async (launcher) => {
        await settle(launcher.page);
        await atRest(launcher);
      });
    });
  }
});
