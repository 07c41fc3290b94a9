// Drives the launcher's pages in Debian's headless Chromium the way the window shows them: the
// pages come from the launcher's own page responses (kavo-page-asset-server), the shipped bridge
// script is injected before any page script, and its message channels lead to a fake native
// side in this process that records every call and answers as the test tells it to.

import {spawn} from 'node:child_process';
import {existsSync, mkdirSync, readFileSync} from 'node:fs';
import {tmpdir} from 'node:os';
import path from 'node:path';
import {createInterface} from 'node:readline';
import {after, before} from 'node:test';
import {fileURLToPath} from 'node:url';
import {chromium} from 'playwright-core';

export const SOURCE_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../..');
export const WEB_DIR = path.join(SOURCE_DIR, 'web');
export const DESIGN = {
  width: 1282,
  height: 759,
};
export const ARTIFACTS_DIR =
  process.env.KAVO_PAGE_ARTIFACTS ?? path.join(tmpdir(), 'kavo-page-e2e');

// How long a wait may take before it counts as never: generous, since a loaded machine runs
// several browsers at once, and only a failing test ever waits this long. Every bound of these
// suites derives from KAVO_TEST_WAIT_SCALE (default 1), which stretches them all at once.
export const WAIT_SCALE = waitScale(process.env.KAVO_TEST_WAIT_SCALE);
export const WAIT_LIMIT_MS = 60_000 * WAIT_SCALE;
const PAGE_LOAD_LIMIT_MS = 90_000 * WAIT_SCALE;

function waitScale(text) {
  if (text === undefined || text === '') return 1;
  const scale = Number(text);
  if (!Number.isFinite(scale) || scale <= 0) {
    throw new Error(`KAVO_TEST_WAIT_SCALE must be a positive number, not ${JSON.stringify(text)}`);
  }
  return scale;
}

const BRIDGE_SOURCE = path.join(SOURCE_DIR, 'src/window/bridge.js');
const BRIDGE_TOKEN = 'test-bridge-token';

export function readJson(relative) {
  return JSON.parse(readFileSync(path.join(SOURCE_DIR, relative), 'utf8'));
}

export function artifactPath(name) {
  mkdirSync(ARTIFACTS_DIR, {recursive: true});
  return path.join(ARTIFACTS_DIR, name);
}

// --- the page server -------------------------------------------------------------------------

function assetServerPath() {
  const fromEnv = process.env.KAVO_PAGE_ASSET_SERVER;
  if (fromEnv) return fromEnv;
  for (const build of ['build-asan', 'build']) {
    const candidate = path.join(SOURCE_DIR, build, 'bin/kavo-page-asset-server');
    if (existsSync(candidate)) return candidate;
  }
  throw new Error('kavo-page-asset-server not found: set KAVO_PAGE_ASSET_SERVER or build it');
}

// Starts the server on a free port; resolves to { origin, close }.
export function startAssetServer() {
  return new Promise((resolve, reject) => {
    const child = spawn(assetServerPath(), [], {stdio: ['pipe', 'pipe', 'inherit']});
    const lines = createInterface({input: child.stdout});
    const timer = setTimeout(() => {
      child.kill();
      reject(new Error('kavo-page-asset-server did not report its port'));
    }, WAIT_LIMIT_MS);
    child.once('error', (error) => {
      clearTimeout(timer);
      reject(error);
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`kavo-page-asset-server ended early with ${code}`));
    });
    lines.once('line', (line) => {
      clearTimeout(timer);
      const match = /^port (\d+)$/.exec(line);
      if (!match) {
        child.kill();
        reject(new Error(`kavo-page-asset-server said ${JSON.stringify(line)}`));
        return;
      }
      child.removeAllListeners('exit');
      const exited = new Promise((done) =>
        child.once('exit', (code, signal) => done({code, signal})),
      );
      resolve({
        origin: `http://127.0.0.1:${match[1]}`,
        close: async () => {
          child.stdin.end(); // the server stops when its input closes
          const {code, signal} = await exited;
          // A sanitizer report ends the server with a failure status.
          if (code !== 0) throw new Error(`kavo-page-asset-server ended with ${code ?? signal}`);
        },
      });
    });
  });
}

// --- the browser -----------------------------------------------------------------------------

export function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--no-first-run',
    ],
  });
}

// --- the page's modules ------------------------------------------------------------------------

// Calls `name` of the page's module `file` (web/<file>) in the page with `args`, and answers
// what it answers. The page imported the module before, so this reaches the same instance its
// own calls reach.
export function callModule(page, file, name, ...args) {
  return page.evaluate(
    async ([address, operation, values]) => (await import(address))[operation](...values),
    [`/${file}`, name, args],
  );
}

// --- the fake native side --------------------------------------------------------------------

// A promise the test settles by hand, to hold a command's answer back.
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((yes, no) => {
    resolve = yes;
    reject = no;
  });
  promise.catch(() => {}); // rejected before the page asks is not an unhandled rejection
  return {promise, resolve, reject};
}

const DEFAULT_COMMANDS = {
  set_logging: () => null,
  is_debug: () => false,
  get_language_from_config: () => 'EUR',
  save_language_to_config: () => null,
  get_game_path_from_config: () => '/games/kavo',
  get_game_status: () => false,
  get_pending_deep_link: () => null,
  set_auth_info: () => null,
  check_server_connection: () => true,
  get_files_to_update: () => [],
  cancel_downloads: () => null,
  get_downloaded_bytes: () => 0,
  fetch_player_count: () => JSON.stringify({latest: {players: 0}}),
  fetch_news_feed: () => '[]',
  get_running_game_count: () => 0,
  reset_launch_state: () => null,
  save_game_path_to_config: () => null,
  handle_launch_game: () => null,
  handle_logout: () => null,
};

const DEFAULT_SHELL = {
  'window.minimize': () => null,
  'window.close': () => null,
  'window.startDragging': () => null,
  'window.toggleMaximize': () => null,
  'app.getName': () => 'KAVO-Velmor-Quellmoor-Launcher',
  'app.getVersion': () => '1.0.0',
  'shell.open': () => null,
  'dialog.message': () => null,
  'dialog.open': () => null,
  'updater.check': () => null,
  'http.fetch': () => ({status: 200, headers: {}, body: '{}'}),
};

// Answers the bridge's two channels like the window shell: {"ok": value} or {"err": text}. A
// handler answers a value (or a promise of one) or throws a text; `commands` and `shell`
// override the defaults by name.
export class FakeNative {
  constructor({commands = {}, shell = {}} = {}) {
    this.handlers = {
      kavo: {...DEFAULT_COMMANDS, ...commands},
      kavoShell: {...DEFAULT_SHELL, ...shell},
    };
    this.calls = [];
    this.waiters = [];
    this.held = new Map();
  }

  // The next call of `name` is recorded (and its waiters told) at once, but answered only once
  // the returned function has been called.
  holdNext(name) {
    const gate = deferred();
    this.held.set(name, gate.promise);
    return () => gate.resolve();
  }

  on(name, handler) {
    const channel = name.includes('.') ? 'kavoShell' : 'kavo';
    this.handlers[channel][name] = handler;
  }

  callsOf(name) {
    return this.calls.filter((call) => call.name === name);
  }

  // Resolves once `name` has been called `count` times in all.
  waitForCall(name, count = 1, timeoutMs = WAIT_LIMIT_MS) {
    if (this.callsOf(name).length >= count) return Promise.resolve(this.callsOf(name)[count - 1]);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        reject(new Error(`${name} was called ${this.callsOf(name).length} times, not ${count}`));
      }, timeoutMs);
      this.waiters.push({name, count, resolve, timer});
    });
  }

  async answer(channel, text) {
    let message;
    try {
      message = JSON.parse(text);
    } catch {
      return JSON.stringify({err: 'Refused: the bridge message is not a JSON object'});
    }
    if (message.token !== BRIDGE_TOKEN) {
      return JSON.stringify({err: "Refused: the call does not come from the launcher's page"});
    }
    this.calls.push({channel, name: message.name, args: message.args, at: Date.now()});
    for (const waiter of [...this.waiters]) {
      if (waiter.name === message.name && this.callsOf(waiter.name).length >= waiter.count) {
        clearTimeout(waiter.timer);
        this.waiters.splice(this.waiters.indexOf(waiter), 1);
        waiter.resolve(this.callsOf(waiter.name)[waiter.count - 1]);
      }
    }
    const held = this.held.get(message.name);
    if (held) {
      this.held.delete(message.name);
      await held;
    }
    const handler = this.handlers[channel]?.[message.name];
    if (!handler) return JSON.stringify({err: `command ${message.name} not found`});
    try {
      const value = await handler(message.args);
      return JSON.stringify({ok: value === undefined ? null : value});
    } catch (error) {
      return JSON.stringify({err: typeof error === 'string' ? error : String(error)});
    }
  }
}

// --- one launcher window ---------------------------------------------------------------------

// Opens index.html as the window does. `native` answers the bridge; `beforeLoad(page)` runs
// before the page is requested (routes, clock). Unless `firstLaunch` is true, the window is a
// returning one (a game folder was saved), so no welcome dialog covers the page. Unless
// `waitForReady` is false, resolves once the home route is shown and the start-up's file-server
// check has been asked. With `pausedClock`, the page runs on a clock of the test's: it runs
// through start-up and stands still from the file-server check on (whose answer is held until
// then), so all that follows the check happens only as the test moves the clock. Resolves to
// { page, context, native, console, violations, close }.
export async function openLauncher(browser, origin, options = {}) {
  const {
    native = new FakeNative(),
    viewport = DESIGN,
    hash = '',
    beforeLoad = async () => {},
    waitForReady = true,
    firstLaunch = false,
    pausedClock = false,
  } = options;
  const context = await browser.newContext({viewport, locale: 'en-US'});
  // Loads and reloads of a loaded machine may take a while; they never count as a result.
  context.setDefaultNavigationTimeout(PAGE_LOAD_LIMIT_MS);
  context.setDefaultTimeout(WAIT_LIMIT_MS);
  // Nothing outside the page's own origin: the window must work offline.
  await context.route(
    (url) => url.origin !== origin,
    (route) => route.abort('internetdisconnected'),
  );
  await context.exposeBinding('__kavoFakeNative', (_source, channel, text) =>
    native.answer(channel, text),
  );
  // The script-message channels of WebKit, as the shipped bridge script expects them, and a
  // record of every policy violation the page meets.
  await context.addInitScript(() => {
    window.__cspViolations = [];
    document.addEventListener('securitypolicyviolation', (event) => {
      window.__cspViolations.push(`${event.violatedDirective} ${event.blockedURI}`);
    });
    const channel = (name) => ({postMessage: (text) => window.__kavoFakeNative(name, text)});
    window.webkit = {messageHandlers: {kavo: channel('kavo'), kavoShell: channel('kavoShell')}};
  });
  const bridge = readFileSync(BRIDGE_SOURCE, 'utf8').replace('@KAVO_BRIDGE_TOKEN@', BRIDGE_TOKEN);
  await context.addInitScript({content: bridge});

  if (!firstLaunch) {
    await context.addInitScript(() => {
      if (localStorage.getItem('isFirstLaunch') === null)
        localStorage.setItem('isFirstLaunch', 'false');
    });
  }
  const page = await context.newPage();
  const consoleMessages = [];
  page.on('console', (message) => consoleMessages.push(`${message.type()}: ${message.text()}`));
  page.on('pageerror', (error) => consoleMessages.push(`pageerror: ${error.message}`));
  if (pausedClock) await page.clock.install();
  await beforeLoad(page);
  const releaseCheck = pausedClock ? native.holdNext('check_server_connection') : () => {};
  await page.goto(`${origin}/index.html${hash}`);
  if (waitForReady) {
    await waitForStartUp(page);
    await native.waitForCall('check_server_connection');
  }
  if (pausedClock) {
    // Pausing jumps the clock ahead: the update flow must not have begun, or the jump would
    // run its timers past states a test waits for.
    await pauseSoon(page);
    releaseCheck();
  }
  return {
    page,
    context,
    native,
    console: consoleMessages,
    violations: () => page.evaluate(() => window.__cspViolations),
    close: () => context.close(),
  };
}

// The root is revealed and the home route is in place; the file-server check comes next.
export async function waitForStartUp(page) {
  await page.waitForSelector('#root.ready');
  await page.waitForSelector('#app #home-page', {state: 'attached'});
}

// Sends a native event to the page the way the window shell does: the payload as JSON text.
export async function emit(page, name, payload = null) {
  await page.evaluate(
    ([event, text]) => window.__KAVO__._emit(event, text),
    [name, JSON.stringify(payload)],
  );
}

// Waits until `probe` (run in the page) answers something truthy and answers that. `step` runs
// between tries: with the page's clock paused it moves the clock on, so frames and timers run.
export async function until(page, probe, what, {arg, step, timeoutMs = WAIT_LIMIT_MS} = {}) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await page.evaluate(probe, arg);
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    if (step) await step();
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// Waits until no CSS transition runs (they run on the browser's own clock, which the test's
// clock does not hold).
export function transitionsEnded(page) {
  return until(
    page,
    () =>
      document
        .getAnimations()
        .every(
          (animation) => !(animation instanceof CSSTransition) || animation.playState !== 'running',
        ),
    'the transitions to end',
  );
}

// Pauses the page's clock a little ahead of its time. On a loaded machine more than that may
// pass between reading the time and pausing; then it tries again further ahead.
export async function pauseSoon(page) {
  for (let ahead = 1000; ; ahead *= 4) {
    try {
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + ahead);
      return;
    } catch (error) {
      if (ahead >= 64000 || !String(error).includes('to the past')) throw error;
    }
  }
}

// The element's computed visibility as the user sees it.
export function isShown(page, selector) {
  return page.locator(selector).isVisible();
}

// Lets every bridge message the page has posted so far reach the fake native side: the bridge
// delivers messages in order, so once a later one is answered the earlier ones have arrived.
export async function settleBridge(page) {
  await page.evaluate(() => window.__KAVO__.app.getName());
}

export function errorsIn(consoleMessages) {
  return consoleMessages.filter((line) => line.startsWith('error') || line.startsWith('pageerror'));
}

// One page server and one browser for all tests of a file. `withLauncher(options, body)` opens a
// window (a fresh browser context), runs `body` with it and always closes it.
export function launcherSuite() {
  const suite = {};
  before(async () => {
    suite.server = await startAssetServer();
    suite.browser = await launchBrowser();
  });
  after(async () => {
    await suite.browser?.close();
    await suite.server?.close();
  });
  suite.withLauncher = async (options, body) => {
    const launcher = await openLauncher(suite.browser, suite.server.origin, options);
    try {
      await body(launcher);
    } finally {
      await launcher.close();
    }
  };
  return suite;
}
