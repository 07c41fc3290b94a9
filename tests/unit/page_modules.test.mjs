// The page's modules as docs/ARCHITECTURE.md lists them: every module with exactly what it
// imports, top down, and no import cycle.

import assert from 'node:assert/strict';
import {readdirSync, readFileSync} from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';
import {fileURLToPath} from 'node:url';

const SOURCE_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const WEB_DIR = path.join(SOURCE_DIR, 'web');
const ARROW = ' ──► ';

function scripts(folder) {
  return readdirSync(path.join(WEB_DIR, folder))
    .filter((name) => name.endsWith('.js'))
    .map((name) => path.posix.join(folder, name));
}

// Module (relative to web/) -> the sorted modules it imports, relative to web/.
function realImports() {
  const graph = new Map();
  for (const module of [...scripts('.'), ...scripts('utils')]) {
    const text = readFileSync(path.join(WEB_DIR, module), 'utf8');
    const imported = [...text.matchAll(/^import\s[^;]*?\sfrom\s'([^']+)';/gms)].map((match) =>
      path.posix.normalize(path.posix.join(path.posix.dirname(module), match[1])),
    );
    graph.set(module, [...new Set(imported)].sort());
  }
  return graph;
}

// The fenced list under "The modules and what they import": `module ──► a, b` (continued on
// indented lines), `module ──► nothing`, or a module alone; a note in parentheses is dropped.
// `utils/*.js` stands for every module in utils/.
function documentedImports() {
  const doc = readFileSync(path.join(SOURCE_DIR, 'docs/ARCHITECTURE.md'), 'utf8');
  const start = doc.indexOf('```\n', doc.indexOf('The modules and what they import'));
  assert.ok(start > 0, 'docs/ARCHITECTURE.md lists the page modules');
  const block = doc.slice(start + 4, doc.indexOf('```', start + 4));
  const graph = new Map();
  let current = null;
  for (const raw of block.split('\n')) {
    const line = raw.replace(/\s{2,}\(.*\)\s*$/, '').trimEnd();
    if (line === '') continue;
    let list = line;
    if (!line.startsWith(' ')) {
      const [name, rest = ''] = line.split(ARROW);
      current = [];
      const modules = name === 'utils/*.js' ? scripts('utils') : [name];
      for (const module of modules) graph.set(module, current);
      list = rest;
    }
    for (const entry of list.split(',').map((item) => item.trim())) {
      if (entry !== '' && entry !== 'nothing') current.push(entry);
    }
  }
  for (const [module, imported] of graph) graph.set(module, [...imported].sort());
  return graph;
}

test('docs/ARCHITECTURE.md lists every page module with what it imports', () => {
  const real = realImports();
  const documented = documentedImports();
  // profile.js is generated at build time: listed, but not in web/.
  documented.delete('profile.js');
  assert.deepEqual([...documented.keys()].sort(), [...real.keys()].sort());
  for (const [module, imported] of real) {
    assert.deepEqual(documented.get(module), imported, module);
  }
});

test('the list reads top down: a module imports only modules listed below it', () => {
  const order = [...documentedImports().keys()];
  for (const [module, imported] of documentedImports()) {
    for (const below of imported) {
      assert.ok(
        order.indexOf(below) > order.indexOf(module),
        `${module} imports ${below}, listed above it`,
      );
    }
  }
});

test('no page module imports, directly or through others, a module that imports it', () => {
  const graph = realImports();
  const done = new Set();
  const visit = (module, chain) => {
    assert.ok(!chain.includes(module), `import cycle: ${[...chain, module].join(' -> ')}`);
    if (done.has(module)) return;
    for (const imported of graph.get(module) ?? []) visit(imported, [...chain, module]);
    done.add(module);
  };
  for (const module of graph.keys()) visit(module, []);
});

// index.html asks for the whole module graph at once (modulepreload): a module left out of the
// list is fetched only after the level above it has run, one that is no longer imported is
// fetched for nothing.
test('index.html preloads exactly the modules app.js reaches', () => {
  const graph = realImports();
  const reached = new Set();
  const visit = (module) => {
    if (reached.has(module)) return;
    reached.add(module);
    for (const imported of graph.get(module) ?? []) visit(imported);
  };
  visit('app.js');
  const index = readFileSync(path.join(WEB_DIR, 'index.html'), 'utf8');
  const preloaded = [...index.matchAll(/<link rel="modulepreload" href="\/([^"]+)">/g)].map(
    (match) => match[1],
  );
  assert.equal(new Set(preloaded).size, preloaded.length, 'each module once');
  assert.deepEqual([...preloaded].sort(), [...reached].sort());
});
