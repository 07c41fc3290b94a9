// The update flow's state table (docs/update-flow.md) is the test: every row's state record
// goes through the view rule, which must show what the row says.

import assert from 'node:assert/strict';
import {readFileSync} from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';
import {fileURLToPath} from 'node:url';

import {barMoves, barSteps, statusView} from '../../web/utils/statusView.js';
import {INITIAL_STATE} from '../../web/utils/updateState.js';

const SOURCE_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const FLAGS = [
  'isUpdateAvailable',
  'isDownloadComplete',
  'isCheckingForUpdates',
  'isDownloading',
  'isTogglingPauseResume',
  'isPauseRequested',
  'updateError',
];

// The rows of the table under the heading `heading`, as objects keyed by the header's cells.
function tableUnder(markdown, heading) {
  const lines = markdown.split('\n');
  const start = lines.indexOf(heading);
  assert.notEqual(start, -1, `no heading ${heading}`);
  const table = [];
  for (const line of lines.slice(start + 1)) {
    if (line.startsWith('#')) break;
    if (line.startsWith('|'))
      table.push(
        line
          .slice(1, -1)
          .split('|')
          .map((cell) => cell.trim()),
      );
  }
  const [header, , ...rows] = table;
  return rows.map((cells) => Object.fromEntries(header.map((name, index) => [name, cells[index]])));
}

function stateOf(row) {
  const set = row.flags === '' ? [] : row.flags.split(',').map((flag) => flag.trim());
  for (const flag of set) {
    assert.ok(flag === 'signed in' || FLAGS.includes(flag), `${row.state}: unknown flag ${flag}`);
  }
  return {
    ...INITIAL_STATE,
    ...Object.fromEntries(FLAGS.map((flag) => [flag, set.includes(flag)])),
    isAuthenticated: set.includes('signed in'),
    currentUpdateMode: row.mode === 'null' ? null : row.mode,
    statusFace: row.face,
  };
}

test('every state of the update flow shows what the table in docs/update-flow.md says', () => {
  const markdown = readFileSync(path.join(SOURCE_DIR, 'docs/update-flow.md'), 'utf8');
  const rows = tableUnder(markdown, '## What each state shows');
  assert.ok(rows.length > 0, 'the table has no rows');
  const modes = new Set();
  for (const row of rows) {
    modes.add(row.mode);
    const view = statusView(stateOf(row));
    assert.deepEqual(
      view,
      {
        panel: row.panel,
        paused: row.look === 'paused',
        pauseButton: row['pause button'],
        percentShown: row.percent === 'yes',
        speedShown: row.speed === 'yes',
      },
      row.state,
    );
    if (row.look !== '')
      assert.equal(view.panel, 'downloading', `${row.state}: a look needs the download panel`);
  }
  // The table covers every mode the flow knows.
  assert.deepEqual([...modes].sort(), [
    'complete',
    'download',
    'error',
    'file_check',
    'null',
    'paused',
    'ready',
  ]);
});

// A progress bar's move: a few pixels per frame while it moves only a few, eased once it moves
// far.
test('a progress bar draws a short move in few frames, the first with its texts', () => {
  const cases = [
    // [from %, to %, track px, steps (0: eased)]
    [10, 10.1, 300, 1], // under a pixel: one frame, with the texts
    [10, 11, 300, 1], // 3 px: at once, with the texts
    [11, 10, 300, 1], // back down (a new check)
    [0, 4 / 3, 300, 1], // 4 px
    [0, 1.4, 300, 2], // 4.2 px: two steps
    [0, 2.6, 300, 2], // 7.8 px: still in steps
    [0, 2.7, 300, 0], // 8.1 px: eased
    [0, 50, 300, 0], // a long move eases
    [0, 100, 0, 1], // a hidden track has no pixels to move through
  ];
  for (const [from, to, track, steps] of cases) {
    assert.equal(barSteps(from, to, track), steps, `${from}% to ${to}% of ${track} px`);
  }
});

// A progress bar's value is written only when the bar shows it on another pixel.
test('a progress bar moves only when it ends on another pixel', () => {
  const cases = [
    // [from %, to %, track px, moves]
    [10, 10, 300, false], // the same value
    [10, 10.1, 300, false], // 30 px to 30.3 px
    [10, 10.2, 300, true], // 30 px to 30.6 px: the next pixel
    [10.1, 9.9, 300, false], // down within a pixel
    [10, 9.8, 300, true],
    [0.1, 0, 300, true], // the empty bar always shows
    [99.9, 100, 300, true], // and so does the full one
    [10, 10.1, 0, true], // a hidden track takes every value
    [10, 10.1, 3000, true], // a wide track (or a dense screen) shows tenths of a percent
  ];
  for (const [from, to, track, moves] of cases) {
    assert.equal(barMoves(from, to, track), moves, `${from}% to ${to}% of ${track} px`);
  }
});
