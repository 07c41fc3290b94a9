// The table of layers in docs/ARCHITECTURE.md against the build: every library and executable
// of src/, kavolib/ and tools/ has its row, links exactly the layers its row says it may use, and
// keeps its sources in its row's folder. What the build declares comes from CMake, written when
// it configures (the file named by KAVO_LAYER_TARGETS; tests/CMakeLists.txt).

import assert from 'node:assert/strict';
import {readFileSync} from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';
import {fileURLToPath} from 'node:url';

const SOURCE_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const NONE = '—';

// What the build declares: {binary_dir, targets: [{name, links, sources}]}, sources absolute.
function builtTargets() {
  const file = process.env.KAVO_LAYER_TARGETS;
  assert.ok(file, 'KAVO_LAYER_TARGETS names the file CMake wrote');
  return JSON.parse(readFileSync(file, 'utf8'));
}

const cell = (text) => text.trim().replaceAll('`', '');

// The rows of the first table under "## The layers": library, folder, may use, what it is for.
function documentedLayers() {
  const doc = readFileSync(path.join(SOURCE_DIR, 'docs/ARCHITECTURE.md'), 'utf8');
  const lines = doc.slice(doc.indexOf('\n## The layers\n')).split('\n');
  const start = lines.findIndex((line) => line.startsWith('|'));
  assert.ok(start > 0, 'docs/ARCHITECTURE.md has a table under "The layers"');
  const rows = new Map();
  for (const line of lines.slice(start + 2)) {
    if (!line.startsWith('|')) break;
    const [library, folder, uses] = line.split('|').slice(1, 4).map(cell);
    assert.ok(!rows.has(library), `${library} has one row`);
    const used = uses === NONE ? [] : uses.split(',').map((name) => name.trim());
    rows.set(library, {folder, uses: used.sort()});
  }
  return rows;
}

// A layer is named in "may use" without the `kavo_` that every name but kavolib's begins with.
function shortName(target) {
  return target.startsWith('kavo_') ? target.slice('kavo_'.length) : target;
}

test('the table of layers in docs/ARCHITECTURE.md is the build', () => {
  const {binary_dir: binaryDir, targets} = builtTargets();
  const rows = documentedLayers();
  const names = new Set(targets.map((target) => target.name));

  assert.deepEqual(
    [...rows.keys()].sort(),
    [...names].sort(),
    'every library and executable has a row, and every row is one',
  );
  for (const target of targets) {
    const row = rows.get(target.name);
    const links = target.links.filter((link) => names.has(link)).map(shortName);
    assert.deepEqual(row.uses, [...new Set(links)].sort(), `what ${target.name} may use`);

    const own = target.sources.filter(
      (source) => source.startsWith(SOURCE_DIR + '/') && !source.startsWith(binaryDir + '/'),
    );
    if (row.folder === NONE) {
      assert.deepEqual(own, [], `${target.name} has no sources of its own`);
      continue;
    }
    const folder = path.join(SOURCE_DIR, row.folder);
    for (const source of own) {
      const inside = row.folder.endsWith('/') ? source.startsWith(folder) : source === folder;
      assert.ok(
        inside,
        `${path.relative(SOURCE_DIR, source)} of ${target.name} lies in ${row.folder}`,
      );
    }
  }
});
