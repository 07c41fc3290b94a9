// What the update-flow tests share: a returning player's storage, a window whose clock the test
// moves, and one reading of the status area as the player sees it.

import {
  artifactPath,
  FakeNative,
  launcherSuite,
  transitionsEnded,
} from '../../page/support/harness.mjs';

export const PLAYER = {
  isFirstLaunch: 'false',
  authKey: 'auth-key-42',
  userName: 'Aria',
  userNo: '42',
  characterCount: '3',
  kavo_accounts: JSON.stringify([
    {
      userNo: '42',
      userName: 'Aria',
      credentials: null,
      lastUsed: 1,
      authMethod: 'oauth',
      provider: 'discord',
    },
  ]),
};

export const HASH = 'a'.repeat(64);

export function fileInfo(path, size, existing = 0) {
  const file = {path, hash: HASH, size, url: `https://dl.brightfold.example/KAVO/${path}`};
  if (existing > 0) file.existing_size = existing;
  return file;
}

// Local storage as an earlier start left it, written before any page script runs.
async function seedStorage(page, values) {
  await page.addInitScript((entries) => {
    for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
  }, values);
}

// `withFlow(options, body)`: a launcher window for a returning player (or `storage`) whose
// clock stands still from start-up's file-server check on: `frame()` lets one redraw happen,
// `advance(ms)` moves timers on. `init(page)` runs before the page loads (spies on App, say).
export function flowSuite() {
  const suite = launcherSuite();
  suite.withFlow = ({native = new FakeNative(), storage = PLAYER, init} = {}, body) =>
    suite.withLauncher(
      {
        native,
        // The storage given is the whole of it: a first launch when it says so.
        firstLaunch: true,
        pausedClock: true,
        beforeLoad: async (page) => {
          await seedStorage(page, storage);
          if (init) await init(page);
        },
      },
      async (launcher) => {
        const {page} = launcher;
        const advance = (ms) => page.clock.runFor(ms);
        await body({
          ...launcher,
          frame: () => advance(20),
          advance,
          status: () => page.evaluate(readStatus),
        });
      },
    );
  return suite;
}

// A screenshot once the bars' and the toast's transitions have ended.
export async function snapshot(page, name) {
  await transitionsEnded(page);
  await page.screenshot({path: artifactPath(name)});
}

// The status area, LAUNCH and the toast as shown. Runs in the page.
function readStatus() {
  const $ = (id) => document.getElementById(id);
  const shown = (element) => Boolean(element) && element.getClientRects().length > 0;
  const toast = $('update-toast');
  const pause = $('btn-pause-resume');
  return {
    mode: window.App.state.currentUpdateMode,
    states: [...document.querySelectorAll('#home-status-area .status-state.active')].map(
      (e) => e.id,
    ),
    text: $('status-string').textContent,
    error: $('status-error-text').textContent,
    checkFiles: $('check-files').textContent,
    checkPercent: $('check-percent').textContent,
    checkBar: $('check-progress-bar').style.width,
    label: $('dl-status-label').textContent,
    percent: shown($('progress-percentage')) ? $('progress-percentage').textContent : null,
    bar: $('progress-percentage-div').style.width,
    sizes: `${$('downloaded-size').textContent} / ${$('total-size').textContent}`,
    speed: shown($('download-speed')) ? $('download-speed').textContent : null,
    pause: shown(pause) ? (shown(pause.querySelector('.icon-resume')) ? 'resume' : 'pause') : null,
    launch: {
      disabled: $('launch-game-btn').disabled,
      text: $('launch-btn-text').textContent,
      spinner: shown(document.querySelector('#launch-game-btn .launch-spinner')),
    },
    toast: toast.classList.contains('show')
      ? {
          icon: toast.dataset.icon,
          title: $('toast-title').textContent,
          subtitle: $('toast-subtitle').textContent,
          persistent: !$('toast-close').classList.contains('hidden'),
          elements: toast.querySelectorAll('.toast-text *:not(div)').length,
        }
      : null,
  };
}
