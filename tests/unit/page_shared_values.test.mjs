// What the page and the native side must agree on, read from both sides' sources: the language
// codes, the window's size and the service's host names (the page takes its hosts from the
// generated profile module, so none may be written into web/ by hand).

import assert from 'node:assert/strict';
import {readdirSync, readFileSync} from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';
import {fileURLToPath} from 'node:url';

import {LANGUAGES} from '../../web/utils/languages.js';

const SOURCE_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

function read(relative) {
  return readFileSync(path.join(SOURCE_DIR, relative), 'utf8');
}

// The one match of `pattern` in the file, or a failure that names what was looked for.
function find(relative, pattern) {
  const matches = [...read(relative).matchAll(pattern)];
  assert.equal(matches.length, 1, `${relative}: expected one match of ${pattern}`);
  return matches[0];
}

test('the page offers exactly the language codes the settings file accepts', () => {
  const list = find('src/settings/game_config.h', /VALID_LANGUAGE_CODES\s*=\s*\{([^}]*)\}/g)[1];
  const native = [...list.matchAll(/"([A-Z]+)"/g)].map((match) => match[1]);
  assert.deepEqual(Object.keys(LANGUAGES), native);
  const options = [
    ...read('web/index.html').matchAll(/class="region-option[^"]*" data-lang="([A-Z]+)"/g),
  ];
  assert.deepEqual(
    options.map((match) => match[1]),
    native,
  );
});

test('the page is designed for the size of the window', () => {
  const width = Number(find('src/main.cpp', /main\.width = (\d+);/g)[1]);
  const height = Number(find('src/main.cpp', /main\.height = (\d+);/g)[1]);
  assert.equal(Number(find('web/index.html', /DESIGN_WIDTH = (\d+);/g)[1]), width);
  assert.equal(Number(find('web/index.html', /DESIGN_HEIGHT = (\d+);/g)[1]), height);
});

function webFiles(folder = 'web') {
  return readdirSync(path.join(SOURCE_DIR, folder), {withFileTypes: true}).flatMap((entry) => {
    const relative = path.join(folder, entry.name);
    if (entry.isDirectory()) return relative === 'web/assets' ? [] : webFiles(relative);
    return /\.(js|html|css|json)$/.test(entry.name) ? [relative] : [];
  });
}

test('no page file names a host of the service profile by hand', () => {
  const profile = JSON.parse(read('config/service_profile.json'));
  const hosts = Object.entries(profile)
    .filter(([role]) => role !== 'updater_public_key' && role !== 'allowed_domains')
    .map(([, host]) => host);
  const found = [];
  for (const file of webFiles()) {
    const text = read(file);
    for (const host of hosts) {
      if (text.includes(host)) found.push(`${file}: ${host}`);
    }
  }
  assert.deepEqual(found, []);
});
