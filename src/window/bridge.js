// The page's one way to the native side, injected before any page script, in the top frame of
// the launcher's own origin only.
//
//   __KAVO__.invoke(name, args)        -> Promise of the command's answer; rejects with a string
//   __KAVO__.listen(event, handler)    -> unlisten function (awaiting it gives the same function)
//   __KAVO__.window.{minimize, close, startDragging, toggleMaximize}()
//   __KAVO__.app.{getName, getVersion}()
//   __KAVO__.dialog.message(text, {title, kind}) -> resolves when the dialog is closed
//   __KAVO__.dialog.open({directory, multiple, title, defaultPath}) -> path or null
//   __KAVO__.shell.open(url)
//   __KAVO__.updater.check()
//   __KAVO__.http.fetch(url, {method, headers, body}) -> {status, headers, body}; https only, to
//                                       the service's own hosts (the shell's HTTP allow-list)
//   __KAVO__.fs.readTextFile(path)     -> text of "$APP/..." or "$RESOURCE/..."
//   __KAVO__.fs.writeTextFile(path, contents)  under "$APP/..." only
//
// Everything crosses as JSON text, both ways: WebKit reorders the keys of posted objects, and
// the commands' answers keep their key order only as text. Commands go to the message handler
// "kavo"; the shell's own functions go to "kavoShell", so the command table stays exactly the
// launcher's commands.
(function () {
  "use strict";
  if (window.__KAVO__) return;

  // Filled in by the native side when it injects this file; it proves that a message comes
  // from this script in the top frame, which other frames cannot read.
  const TOKEN = "@KAVO_BRIDGE_TOKEN@";

  // Taken once, so page code that replaces these later cannot intercept the traffic.
  const handlers = window.webkit && window.webkit.messageHandlers;
  const bind = (channel) => channel && channel.postMessage.bind(channel);
  const sendCommand = bind(handlers && handlers.kavo);
  const sendShell = bind(handlers && handlers.kavoShell);
  const parse = JSON.parse;
  const stringify = JSON.stringify;

  // A rejection is always a plain string, whatever went wrong on the way.
  function asText(error) {
    if (typeof error === "string") return error;
    if (error && typeof error.message === "string" && error.message.trim() !== "")
      return error.message;
    return String(error);
  }

  function post(send, name, args) {
    // Everything that can fail, also synchronously (no channel, arguments that are not JSON),
    // ends as a rejection of the returned promise.
    return new Promise((resolve) => {
      if (!send) throw "The launcher's native side is not available";
      const message = stringify({
        token: TOKEN,
        name: String(name),
        args: args === undefined ? {} : args,
      });
      resolve(send(message));
    })
      .then((text) => {
        const answer = parse(text);
        if (Object.prototype.hasOwnProperty.call(answer, "err")) throw String(answer.err);
        return answer.ok;
      })
      .catch((error) => {
        throw asText(error);
      });
  }

  const listeners = new Map();

  function listen(event, handler) {
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    // A wrapper per call, so the same handler listened twice is also unlistened once each.
    const entry = (payload) => handler(payload);
    listeners.get(name).add(entry);
    return function unlisten() {
      const set = listeners.get(name);
      if (set) set.delete(entry);
    };
  }

  // Called by the native side with the event name and the payload as JSON text.
  function emit(name, payloadText) {
    const set = listeners.get(name);
    if (!set || set.size === 0) return;
    let payload;
    try {
      payload = parse(payloadText);
    } catch (error) {
      console.error("kavo: event " + name + " with a payload that is not JSON", error);
      return;
    }
    for (const handler of Array.from(set)) {
      try {
        handler(payload);
      } catch (error) {
        console.error("kavo: a listener of " + name + " failed", error);
      }
    }
  }

  const shell = (name, args) => post(sendShell, name, args);

  const api = {
    invoke: (name, args) => post(sendCommand, name, args),
    listen,
    window: Object.freeze({
      minimize: () => shell("window.minimize"),
      close: () => shell("window.close"),
      startDragging: () => shell("window.startDragging"),
      toggleMaximize: () => shell("window.toggleMaximize"),
    }),
    app: Object.freeze({
      getName: () => shell("app.getName"),
      getVersion: () => shell("app.getVersion"),
    }),
    dialog: Object.freeze({
      message: (text, options) => {
        const o = typeof options === "string" ? { title: options } : options || {};
        return shell("dialog.message", { text: String(text), title: o.title, kind: o.kind });
      },
      open: (options) => shell("dialog.open", options || {}),
    }),
    shell: Object.freeze({
      open: (url) => shell("shell.open", { url: String(url) }),
    }),
    updater: Object.freeze({
      check: () => shell("updater.check"),
    }),
    http: Object.freeze({
      fetch: (url, options) => {
        const o = options || {};
        return shell("http.fetch", {
          url: String(url),
          method: o.method,
          headers: o.headers,
          body: o.body,
        });
      },
    }),
    fs: Object.freeze({
      readTextFile: (path) => shell("fs.readTextFile", { path: String(path) }),
      writeTextFile: (path, contents) =>
        shell("fs.writeTextFile", { path: String(path), contents: String(contents) }),
    }),
    _emit: emit,
  };

  Object.defineProperty(window, "__KAVO__", {
    value: Object.freeze(api),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
