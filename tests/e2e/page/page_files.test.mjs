// The page files as committed: translations, the rules the content-security policy imposes on
// the markup, and the images the shell names.

import assert from 'node:assert/strict';
import {readdirSync, readFileSync} from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';

import {readJson, SOURCE_DIR, WEB_DIR} from './support/harness.mjs';

const LANGUAGES = ['FRA', 'EUR', 'RUS', 'GER'];

function webFiles(extension) {
  return readdirSync(WEB_DIR, {recursive: true})
    .filter((name) => name.endsWith(extension))
    .map((name) => ({name, text: readFileSync(path.join(WEB_DIR, name), 'utf8')}));
}

function matchesOf(pattern, text) {
  return [...text.matchAll(pattern)].map((match) => match[1]);
}

test('translations hold the same non-empty texts in all four languages', () => {
  const translations = readJson('web/translations.json');
  assert.deepEqual(Object.keys(translations).sort(), [...LANGUAGES].sort());
  const keys = Object.keys(translations.EUR).sort();
  for (const code of LANGUAGES) {
    assert.deepEqual(Object.keys(translations[code]).sort(), keys, `${code} has the same keys`);
    for (const [key, text] of Object.entries(translations[code])) {
      assert.equal(typeof text, 'string', `${code} ${key}`);
      assert.notEqual(text.trim(), '', `${code} ${key}`);
      assert.doesNotMatch(text, /\{\d+\}/, `${code} ${key} has no numbered placeholder`);
    }
  }
});

test('every key the pages translate exists in every language', () => {
  const translations = readJson('web/translations.json');
  const used = new Set();
  for (const {text} of webFiles('.html')) {
    for (const key of matchesOf(/data-translate(?:-placeholder)?="([^"]*)"/g, text)) used.add(key);
  }
  for (const {text} of webFiles('.js')) {
    const calls =
      /\b(?:t|textOr|setStatusKey|setKey|getTranslation)\((?:[^,()]+, )?'([A-Z0-9_]+)'/g;
    for (const key of matchesOf(calls, text)) used.add(key);
  }
  assert.ok(used.size > 0);
  for (const key of used) {
    for (const code of LANGUAGES)
      assert.ok(Object.hasOwn(translations[code], key), `${code} lacks ${key}`);
  }
});

test('the markup needs nothing the nonce policy refuses', () => {
  for (const {name, text} of webFiles('.html')) {
    assert.doesNotMatch(text, /\son[a-z]+\s*=/i, `${name}: inline event handler`);
    assert.doesNotMatch(text, /\sstyle\s*=/i, `${name}: style attribute`);
    assert.doesNotMatch(text, /javascript:/i, `${name}: javascript: address`);
  }
  const index = readFileSync(path.join(WEB_DIR, 'index.html'), 'utf8');
  const tags = index.match(/<(script|style)\b[^>]*>/g);
  assert.ok(tags.length >= 2);
  for (const tag of tags) assert.match(tag, /\snonce="\{\{CSP_NONCE\}\}"/, tag);
  // Script and style in a fragment inserted as text would never run or apply.
  const home = readFileSync(path.join(WEB_DIR, 'home.html'), 'utf8');
  assert.doesNotMatch(home, /<(script|style)\b/i);
});

// --- images ----------------------------------------------------------------------------------

function webpSize(bytes) {
  assert.equal(bytes.toString('ascii', 0, 4), 'RIFF');
  assert.equal(bytes.toString('ascii', 8, 12), 'WEBP');
  const chunk = bytes.toString('ascii', 12, 16);
  if (chunk === 'VP8X') {
    return {width: 1 + bytes.readUIntLE(24, 3), height: 1 + bytes.readUIntLE(27, 3)};
  }
  if (chunk === 'VP8L') {
    const bits = bytes.readUInt32LE(21);
    return {width: 1 + (bits & 0x3fff), height: 1 + ((bits >> 14) & 0x3fff)};
  }
  assert.equal(chunk, 'VP8 ');
  return {width: bytes.readUInt16LE(26) & 0x3fff, height: bytes.readUInt16LE(28) & 0x3fff};
}

function icoSizes(bytes) {
  assert.equal(bytes.readUInt16LE(0), 0);
  assert.equal(bytes.readUInt16LE(2), 1, 'an icon, not a cursor');
  const sizes = [];
  for (let i = 0; i < bytes.readUInt16LE(4); i++) sizes.push(bytes[6 + 16 * i] || 256);
  return sizes.sort((a, b) => b - a);
}

test('the images have the sizes the page shell is drawn for', () => {
  const read = (relative) => readFileSync(path.join(SOURCE_DIR, relative));
  const cases = [
    {file: 'web/assets/bfl-logo.webp', want: {width: 380, height: 90}},
    {file: 'web/assets/icon.webp', want: {width: 128, height: 128}},
  ];
  for (const {file, want} of cases) assert.deepEqual(webpSize(read(file)), want, file);
  for (const file of ['web/assets/favicon.ico', 'icons/kavo_server.ico']) {
    assert.deepEqual(icoSizes(read(file)), [128, 64, 48, 32, 24, 16], file);
  }
  // The window icon: 128 x 128, 8-bit RGBA (65,536 bytes of pixels).
  const png = read('icons/kavo_server.png');
  assert.equal(png.toString('ascii', 12, 16), 'IHDR');
  assert.deepEqual(
    {
      width: png.readUInt32BE(16),
      height: png.readUInt32BE(20),
      depth: png[24],
      colourType: png[25],
    },
    {width: 128, height: 128, depth: 8, colourType: 6},
  );
});

test('the home page names its 107 backgrounds in order, each at the size it is shown', () => {
  const home = readFileSync(path.join(WEB_DIR, 'home.html'), 'utf8');
  const layers = matchesOf(/class="home-bg-layer" data-bg="([^"]+)"/g, home);
  assert.deepEqual(
    layers,
    Array.from({length: 107}, (_, i) => `/assets/qmo-${i + 1}.webp`),
  );
  for (const [index, layer] of layers.entries()) {
    // Stored at the size that covers the 1282 x 759 window: the 5:3 pictures fill its width, the
    // 16:9 ones its height.
    const want = index < 67 ? {width: 1282, height: 769} : {width: 1349, height: 759};
    assert.deepEqual(webpSize(readFileSync(path.join(WEB_DIR, layer))), want, layer);
  }
  const logo = readFileSync(path.join(WEB_DIR, 'assets/kavo-quellmoor-logo.webp'));
  assert.deepEqual(webpSize(logo), {width: 189, height: 135}, 'the size it is shown at');
  assert.equal(logo.toString('ascii', 12, 16), 'VP8L', 'drawn without loss, with its alpha');
});
