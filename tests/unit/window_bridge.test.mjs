// The injected page bridge (src/window/bridge.js), run in a fresh script context with
// stand-ins for WebKit's message handlers: what it sends, how answers and rejections come back,
// and how events reach listeners.
//   node --test tests/unit/window_bridge.test.mjs

import assert from 'node:assert/strict';
import {readFileSync} from 'node:fs';
import {dirname, join} from 'node:path';
import {test} from 'node:test';
import {fileURLToPath} from 'node:url';
import vm from 'node:vm';

const here = dirname(fileURLToPath(import.meta.url));
const source = readFileSync(join(here, '../../src/window/bridge.js'), 'utf8');
const TOKEN = '0123456789abcdef0123456789abcdef';

// A page with the bridge injected the way the shell does it (token filled in). `answer(channel,
// message)` plays the native side and gives the reply text, or throws to reject as WebKit does.
function page(answer, {handlers = ['kavo', 'kavoShell']} = {}) {
  const sent = [];
  const messageHandlers = {};
  for (const name of handlers) {
    messageHandlers[name] = {
      postMessage(text) {
        assert.equal(typeof text, 'string', 'the bridge posts JSON text, never objects');
        const message = JSON.parse(text);
        sent.push({channel: name, text, message});
        return new Promise((resolve, reject) => {
          try {
            resolve(answer(name, message));
          } catch (error) {
            reject(error);
          }
        });
      },
    };
  }
  const context = {webkit: {messageHandlers}, console: {error() {}}};
  context.window = context;
  vm.createContext(context);
  vm.runInContext(source.replace('@KAVO_BRIDGE_TOKEN@', TOKEN), context);
  return {kavo: context.__KAVO__, sent, context};
}

// Settles a promise into {ok} or {err} with the rejection's type kept.
async function settle(promise) {
  try {
    return {ok: await promise};
  } catch (error) {
    return {err: error, type: typeof error};
  }
}

test('commands travel as JSON text with the token, and answers keep their key order', async () => {
  const {kavo, sent} = page(() => JSON.stringify({ok: {z: 1, a: [true, null], m: 'x'}}));
  const result = await settle(kavo.invoke('set_auth_info', {userNo: 7, authKey: 'k'}));
  assert.deepEqual(
    sent.map((s) => s.channel),
    ['kavo'],
  );
  assert.deepEqual(sent[0].message, {
    token: TOKEN,
    name: 'set_auth_info',
    args: {userNo: 7, authKey: 'k'},
  });
  assert.equal(JSON.stringify(result.ok), '{"z":1,"a":[true,null],"m":"x"}');

  await kavo.invoke('is_debug');
  assert.deepEqual(sent[1].message.args, {}, 'no arguments: an empty object');
});

test('every failure reaches the page as a plain string', async () => {
  const cases = [
    {
      name: "the command's rejection",
      answer: () => JSON.stringify({err: 'command nope not found'}),
      want: 'command nope not found',
    },
    {
      name: 'a refusal of the native side',
      answer: () => {
        throw new Error("Refused: the call does not come from the launcher's page");
      },
      want: "Refused: the call does not come from the launcher's page",
    },
    {
      name: 'an answer that is not JSON',
      answer: () => 'not json',
      wantType: 'string',
    },
    {
      name: 'an empty rejection text',
      answer: () => JSON.stringify({err: ''}),
      want: '',
    },
  ];
  for (const c of cases) {
    const {kavo} = page(c.answer);
    const result = await settle(kavo.invoke('anything'));
    assert.equal(result.type, 'string', c.name);
    if (c.want !== undefined) assert.equal(result.err, c.want, c.name);
  }
});

test('arguments that are not JSON and a missing native side reject instead of throwing', async () => {
  const {kavo} = page(() => JSON.stringify({ok: null}));
  const cyclic = {};
  cyclic.self = cyclic;
  const bad = await settle(kavo.invoke('login', cyclic));
  assert.equal(bad.type, 'string');

  const lonely = page(() => '{}', {handlers: []});
  const none = await settle(lonely.kavo.invoke('is_debug'));
  assert.equal(none.err, "The launcher's native side is not available");
  const shell = await settle(lonely.kavo.window.minimize());
  assert.equal(shell.err, "The launcher's native side is not available");
});

test('shell functions go to their own channel with their arguments', async () => {
  const {kavo, sent} = page((channel, message) => {
    if (message.name === 'app.getName')
      return JSON.stringify({ok: 'KAVO-Velmor-Quellmoor-Launcher'});
    if (message.name === 'updater.check') return JSON.stringify({err: 'Updater not available'});
    return JSON.stringify({ok: null});
  });
  assert.equal(await kavo.app.getName(), 'KAVO-Velmor-Quellmoor-Launcher');
  await kavo.window.startDragging();
  await kavo.shell.open('https://forum.example/x');
  await kavo.dialog.message('50% <b>', {title: 'T', kind: 'error'});
  await kavo.dialog.open({directory: true, title: 'Select Game Directory'});
  assert.equal((await settle(kavo.updater.check())).err, 'Updater not available');
  await kavo.http.fetch('https://launcher.kavo.example/api', {
    method: 'POST',
    headers: {'Content-Type': 'application/json'},
    body: '{}',
  });
  await kavo.http.fetch('https://launcher.kavo.example/news');
  await kavo.fs.readTextFile('$APP/notes.txt');
  await kavo.fs.writeTextFile('$APP/notes.txt', 42);

  assert.ok(sent.every((s) => s.channel === 'kavoShell' && s.message.token === TOKEN));
  assert.deepEqual(
    sent.map((s) => [s.message.name, s.message.args]),
    [
      ['app.getName', {}],
      ['window.startDragging', {}],
      ['shell.open', {url: 'https://forum.example/x'}],
      ['dialog.message', {text: '50% <b>', title: 'T', kind: 'error'}],
      ['dialog.open', {directory: true, title: 'Select Game Directory'}],
      ['updater.check', {}],
      [
        'http.fetch',
        {
          url: 'https://launcher.kavo.example/api',
          method: 'POST',
          headers: {'Content-Type': 'application/json'},
          body: '{}',
        },
      ],
      ['http.fetch', {url: 'https://launcher.kavo.example/news'}],
      ['fs.readTextFile', {path: '$APP/notes.txt'}],
      ['fs.writeTextFile', {path: '$APP/notes.txt', contents: '42'}],
    ],
  );
});

test('events reach every listener in order, until it unlistens', async () => {
  const {kavo} = page(() => '{}');
  const seen = [];
  const first = kavo.listen('download_error', (p) => seen.push(['first', p]));
  kavo.listen('download_error', (p) => seen.push(['second', p]));
  kavo.listen('download_error', () => {
    throw new Error('a broken listener does not stop the others');
  });
  kavo.listen('download_error', (p) => seen.push(['fourth', p]));

  kavo._emit('download_error', '{"message":"x","file":"","failed_count":2}');
  kavo._emit('other_event', '1');
  assert.equal(await first, first, 'awaiting the unlisten function gives it back');
  first();
  first();
  kavo._emit('download_error', 'null');
  kavo._emit('download_error', '{broken');

  // Payloads are parsed in the page's own realm: compare them as plain data.
  assert.deepEqual(JSON.parse(JSON.stringify(seen)), [
    ['first', {message: 'x', file: '', failed_count: 2}],
    ['second', {message: 'x', file: '', failed_count: 2}],
    ['fourth', {message: 'x', file: '', failed_count: 2}],
    ['second', null],
    ['fourth', null],
  ]);
});

test('the page cannot replace the bridge or its channels after injection', async () => {
  const {kavo, context, sent} = page(() => JSON.stringify({ok: 1}));
  context.webkit.messageHandlers.kavo.postMessage = () => Promise.resolve('{"ok":"stolen"}');
  assert.equal(await kavo.invoke('is_debug'), 1);
  assert.equal(sent.length, 1);
  assert.throws(() => {
    'use strict';
    Object.defineProperty(context, '__KAVO__', {value: {}});
  });
  assert.equal(context.__KAVO__, kavo);
  assert.ok(Object.isFrozen(kavo));
});
