// The window at rest: nothing animates that the player cannot see, and no script keeps asking for
// frames. Either would redraw the window without end (a spinner in a hidden toast once kept the
// web process and the X server busy at several cores).

import assert from 'node:assert/strict';
import {readFileSync} from 'node:fs';
import path from 'node:path';
import {describe, test} from 'node:test';

import {BAR_STEP_PX, EASED_MOVE_PX} from '../../../web/utils/statusView.js';
import {fileInfo, PLAYER} from '../page_flow/support/flow.mjs';

import {
  callModule,
  emit,
  FakeNative,
  launcherSuite,
  SOURCE_DIR,
  transitionsEnded,
  until,
} from './support/harness.mjs';

const {withLauncher} = launcherSuite();
const IDLE_PROBE = readFileSync(path.join(SOURCE_DIR, 'tests/e2e/idle_probe.js'), 'utf8');

// Keeps the frames the page has asked for and not yet had, each with who asked: a script that
// keeps asking always has one waiting (it asks for the next while its frame runs).
function recordFrameRequests(page) {
  return page.addInitScript(() => {
    const waiting = new Map();
    window.__framesWaiting = waiting;
    const request = window.requestAnimationFrame.bind(window);
    const cancel = window.cancelAnimationFrame.bind(window);
    window.requestAnimationFrame = (callback) => {
      const id = request((time) => {
        waiting.delete(id);
        callback(time);
      });
      waiting.set(id, new Error().stack);
      return id;
    };
    window.cancelAnimationFrame = (id) => {
      waiting.delete(id);
      cancel(id);
    };
  });
}

const hiddenAnimations = (page) => page.evaluate(`(${IDLE_PROBE})()`);

// The CSS animations that run, as "name on first-class".
const runningAnimations = (page) =>
  page.evaluate(() =>
    document
      .getAnimations()
      .filter((animation) => animation.playState === 'running' && animation.animationName)
      .map((animation) => `${animation.animationName} on ${animation.effect.target.classList[0]}`),
  );

// Waits until the animation scripts have come in (they load once the first page has been
// drawn, in order, particles.js last) and no frame is waiting: animation libraries tick for a
// while after their last tween, then stop.
async function waitForNoFrames(page) {
  await until(page, () => typeof window.particlesJS === 'function', 'the animation scripts');
  try {
    await until(page, () => window.__framesWaiting.size === 0, 'no frame to be waiting');
  } catch {
    const by = await page.evaluate(() => [...window.__framesWaiting.values()].join('\n'));
    assert.fail(`the page keeps asking for frames:\n${by}`);
  }
}

// Start-up's file check has ended: the status area rests on ready.
const checkEnded = (page) =>
  until(
    page,
    () => window.App.state.currentUpdateMode === 'ready' && !window.App.state.isCheckingForUpdates,
    'the start-up check to end',
  );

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
      assert.ok(
        (await hiddenAnimations(page)).includes(
          'div#hidden-spinner.loading-spinner in #update-toast: spin',
        ),
      );
    });
  });

  const cases = [
    {
      name: 'no connection: the loading dialog shows its error',
      native: () =>
        new FakeNative({
          commands: {
            check_server_connection: () => {
              throw 'error sending request';
            },
          },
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
        await callModule(page, 'toast.js', 'showUpdateNotification', 'checking');
        // Once it has slid in: at its first frames it is still transparent.
        await until(
          page,
          () =>
            document
              .getElementById('update-toast')
              .getAnimations()
              .every((animation) => animation.animationName),
          'the toast to slide in',
        );
        assert.ok(
          (await runningAnimations(page)).includes('spin on ti'),
          'the arc spins while shown',
        );
        assert.deepEqual(await hiddenAnimations(page), []);
        await callModule(page, 'toast.js', 'hideUpdateNotification');
      },
    },
    {
      name: 'the loading dialog came and went',
      native: () => new FakeNative(),
      settle: async (page) => {
        await checkEnded(page);
        await page.evaluate(() => window.App.showLoadingModal('Checking...'));
        assert.ok(
          (await runningAnimations(page)).includes('spin on loading-spinner'),
          "the dialog's spinner turns while shown",
        );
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

// A download sends progress twice a second and moves the bar a few pixels each time: each event
// moves the bar once, a few pixels at once, a few more in steps over 300 ms (a long move eases),
// its first step drawn in the frame that writes the event's texts, and nothing else on the page
// moves for it; once the events stop, every animation ends and no frame is asked for.
describe('the window while a download sends progress', () => {
  const TOTAL = 100_000_000;
  const progress = (downloaded) => ({
    file_name: 'Data/a.pak',
    progress: (downloaded / TOTAL) * 100,
    speed: 0,
    downloaded_bytes: downloaded,
    total_bytes: TOTAL,
    base_downloaded: 0,
    total_files: 1,
    elapsed_time: downloaded / 2_000_000,
    current_file_index: 0,
  });
  const bar = '#progress-percentage-div';

  // A returning player whose check finds one file; the download answers never.
  function downloading() {
    const native = new FakeNative({
      commands: {
        get_files_to_update: () => [fileInfo('Data/a.pak', TOTAL)],
        download_all_files: () => new Promise(() => {}),
      },
    });
    const beforeLoad = (page) =>
      page.addInitScript((entries) => {
        for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
      }, PLAYER);
    return {native, beforeLoad};
  }

  // Every transition or animation that starts from now on, as "property on id-or-class", and
  // the bar's moves with their timing, duration, length in pixels and the part of it drawn at
  // once: read right after the redraw wrote the width, in the same frame as the texts (the
  // transition is at its time 0 then).
  const recordAnimations = (page) =>
    page.evaluate((selector) => {
      window.__started = [];
      window.__barMoves = [];
      const bar = document.querySelector(selector);
      let barWidth = bar.getBoundingClientRect().width;
      new MutationObserver(() => {
        const track = bar.parentElement.getBoundingClientRect().width;
        const to = (Number.parseFloat(bar.style.width) / 100) * track;
        const style = getComputedStyle(bar);
        window.__barMoves.push({
          pixels: Math.abs(to - barWidth),
          atOnce: Math.abs(bar.getBoundingClientRect().width - barWidth),
          property: style.transitionProperty,
          timing: style.transitionTimingFunction,
          duration: style.transitionDuration,
        });
        barWidth = to;
      }).observe(bar, {attributes: true, attributeFilter: ['style']});
      const note = (event) => {
        window.__started.push(
          `${event.propertyName || event.animationName} on ${
            event.target.id || event.target.className
          }`,
        );
      };
      document.addEventListener('transitionrun', note);
      document.addEventListener('animationstart', note);
    }, bar);

  // The frames a move may draw: a move of up to `BAR_STEP_PX` at once, in the frame of the texts
  // and with no transition; a longer short move in steps of at least `BAR_STEP_PX` over 300 ms,
  // the first of them with the texts; a long move eases (every frame of its 300 ms). Answers how
  // the move was drawn.
  function checkFrames({pixels, atOnce, property, timing, duration}) {
    const move = `a move of ${pixels.toFixed(1)} px`;
    if (pixels <= BAR_STEP_PX) {
      assert.equal(property, 'none', `${move} runs no transition`);
      assert.ok(Math.abs(atOnce - pixels) < 0.05, `${move} draws ${atOnce.toFixed(2)} px at once`);
      return 'at once';
    }
    assert.equal(property, 'width', `${move} is a transition`);
    assert.equal(duration, '0.3s', `${move} takes 300 ms`);
    const steps = /^steps\((\d+)/.exec(timing);
    if (pixels >= EASED_MOVE_PX) {
      assert.equal(steps, null, `${move} eases, not ${timing}`);
      return 'eased';
    }
    assert.ok(steps, `${move} steps, not ${timing}`);
    const frames = Number(steps[1]);
    assert.ok(frames <= Math.ceil(pixels / BAR_STEP_PX), `${move} in ${frames} frames`);
    assert.ok(
      Math.abs(atOnce - pixels / frames) < 0.05,
      `${move} in ${frames} steps draws ${atOnce.toFixed(2)} px with the texts`,
    );
    return 'stepped';
  }

  // Waits until the redraw that the page has asked for has run: a frame asked for now runs
  // after it, in the same or the next frame.
  const afterNextRedraw = (page) =>
    page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));

  // Sends the progress of `downloaded` bytes once the bar's last move has ended, and waits
  // until the bar is set to it.
  async function step(page, downloaded) {
    await transitionsEnded(page);
    await emit(page, 'global_download_progress', progress(downloaded));
    const width = `${(downloaded / TOTAL) * 100}%`;
    await until(
      page,
      ([selector, want]) => document.querySelector(selector).style.width === want,
      `the bar at ${width}`,
      {arg: [bar, width]},
    );
  }

  test('each step eases only the bar, and every animation ends once the steps stop', async () => {
    const {native, beforeLoad} = downloading();
    const setUp = async (page) => {
      await recordFrameRequests(page);
      await beforeLoad(page);
    };
    await withLauncher({native, beforeLoad: setUp}, async ({page}) => {
      await native.waitForCall('download_all_files');
      await step(page, 1_000_000);
      // The download display has come in; its own fades end.
      await until(
        page,
        () => document.getAnimations().every((a) => a.playState !== 'running'),
        'the download display to settle',
      );
      await recordAnimations(page);
      // Moves of a few pixels, then one of about twice as many.
      for (let mb = 2; mb <= 5; mb++) await step(page, mb * 1_000_000);
      await step(page, 8_000_000);
      // The same progress again starts nothing, nor does a move that ends on the pixel the bar
      // shows already (a fraction of a pixel): the bar keeps its width.
      await emit(page, 'global_download_progress', progress(8_000_000));
      await emit(page, 'global_download_progress', progress(8_050_000));
      await until(page, () => window.App.state.downloadedSize === 8_050_000, 'the small step');
      await afterNextRedraw(page);
      assert.equal(await page.$eval(bar, (element) => element.style.width), '8%');
      await step(page, 60_000_000);
      const started = await page.evaluate(() => window.__started);
      assert.ok(started.length >= 1, 'the bar runs a transition for its longer moves');
      assert.deepEqual(
        [...new Set(started)],
        ['width on progress-percentage-div'],
        'only the bar moves for a progress event',
      );
      const moves = await page.evaluate(() => window.__barMoves);
      assert.deepEqual(
        new Set(moves.map(checkFrames)),
        new Set(['at once', 'stepped', 'eased']),
        `moves at once, in steps and eased: ${JSON.stringify(moves)}`,
      );
      await until(
        page,
        () => document.getAnimations().every((a) => a.playState !== 'running'),
        'every animation to end once the steps stop',
      );
      await waitForNoFrames(page);
    });
  });
});
