// The page's one door to the native side. The window shell injects its bridge object before any
// page script runs; every other page module calls through here, so the bridge's surface is
// spelled out in this file only.

import {getUpdateErrorMessage, UNKNOWN_ERROR} from './utils/updateState.js';

const BRIDGE_MISSING = 'Native bridge not available';

function bridge() {
  const native = window.__KAVO__;
  if (!native) throw BRIDGE_MISSING;
  return native;
}

// Runs `use(bridge)`; a missing bridge or a thrown error becomes a rejected text, whatever the
// transport threw.
async function call(use) {
  try {
    return await use(bridge());
  } catch (error) {
    throw typeof error === 'string' ? error : getUpdateErrorMessage(error, UNKNOWN_ERROR);
  }
}

// A rejection handler that logs what failed with the failure's text, or `fallback` when it has
// none. Sign-in data never goes into the text: callers name the step, not its arguments.
export function logFailure(what, fallback = UNKNOWN_ERROR) {
  return (error) => console.error(`${what} failed:`, getUpdateErrorMessage(error, fallback));
}

// A command of the dispatcher by its snake_case name, with one argument object.
export function invoke(cmd, args = {}) {
  return call((native) => native.invoke(cmd, args));
}

// Subscribes to a native event; resolves to a function that ends the subscription.
export function listen(event, handler) {
  return call((native) => native.listen(event, handler));
}

export const appWindow = {
  minimize: () => call((native) => native.window.minimize()),
  close: () => call((native) => native.window.close()),
  startDragging: () => call((native) => native.window.startDragging()),
  toggleMaximize: () => call((native) => native.window.toggleMaximize()),
};

export const appInfo = {
  getName: () => call((native) => native.app.getName()),
  getVersion: () => call((native) => native.app.getVersion()),
};

// Opens an address in the user's default program; the shell refuses what its open rule does not
// admit.
export function openExternal(url) {
  return call((native) => native.shell.open(url));
}

export const dialog = {
  message: (text, options = {}) => call((native) => native.dialog.message(text, options)),
  open: (options = {}) => call((native) => native.dialog.open(options)),
};

// The shell's updater, or null when this shell has none.
export function updater() {
  return window.__KAVO__?.updater ?? null;
}

// A GET through the shell's HTTP requests (https, the service's own hosts only); answers
// {status, headers, body}.
export function httpGet(url) {
  return call((native) => native.http.fetch(url, {method: 'GET'}));
}
