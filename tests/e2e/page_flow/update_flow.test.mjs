// The update flow in headless Chromium against a stand-in of the native side that holds its
// answers back and sends its events when the test says so: check, download with progress and
// verification, completion, pause and resume with their races, failures.

import assert from 'node:assert/strict';
import {describe, test} from 'node:test';

import {
  callModule,
  deferred,
  emit,
  FakeNative,
  readJson,
  settleBridge,
  until,
} from '../page/support/harness.mjs';

import {fileInfo, flowSuite, snapshot} from './support/flow.mjs';

const {withFlow} = flowSuite();
const T = readJson('web/translations.json').EUR;

// A stand-in whose check answers `lists` one after the other and whose downloads answer when
// the test settles them (native.downloads[i]).
function nativeFor(lists) {
  const native = new FakeNative();
  native.downloads = [];
  native.on(
    'get_files_to_update',
    () => lists[Math.min(native.callsOf('get_files_to_update').length, lists.length) - 1],
  );
  native.on('download_all_files', () => {
    const answer = deferred();
    native.downloads.push(answer);
    return answer.promise;
  });
  return native;
}

// A check event: `count` of `total` entries compared.
const checked = (file, count, total) => ({
  current_file: file,
  progress: (count / total) * 100,
  current_count: count,
  total_files: total,
  elapsed_time: 0.1,
  files_to_update: 0,
});

// The end of a check that found nothing to download.
const nothingToUpdate = (total) => ({
  total_files: total,
  files_to_update: 0,
  total_size: 0,
  total_time_seconds: 0,
  average_time_per_file_ms: 0.1,
});

const progress = (downloaded, total, elapsed, base = 0) => ({
  file_name: 'Data/a.pak',
  progress: (downloaded / total) * 100,
  speed: 0,
  downloaded_bytes: downloaded,
  total_bytes: total,
  base_downloaded: base,
  total_files: 2,
  elapsed_time: elapsed,
  current_file_index: 0,
});

describe('check', () => {
  test('nothing to update: checking with its counts, then ready after 1000 ms', async () => {
    const answer = deferred();
    const native = new FakeNative({commands: {get_files_to_update: () => answer.promise}});
    await withFlow({native}, async ({page, frame, advance, status}) => {
      await native.waitForCall('get_files_to_update');
      await frame();
      let shown = await status();
      assert.deepEqual(shown.states, ['status-checking']);
      assert.deepEqual([shown.checkFiles, shown.checkPercent], ['Initializing...', '']);
      assert.deepEqual(shown.launch, {disabled: true, text: T.CHECKING_BTN, spinner: true});
      assert.equal(shown.pause, null);

      await emit(page, 'file_check_progress', checked('Data/a.pak', 5, 10));
      await frame();
      shown = await status();
      assert.deepEqual(
        [shown.checkFiles, shown.checkPercent, shown.checkBar],
        ['5 / 10 files', '50%', '50%'],
      );
      await emit(page, 'file_check_progress', checked('Data/b.pak', 1234, 5678));
      await frame();
      shown = await status();
      assert.deepEqual([shown.checkFiles, shown.checkPercent], ['1,234 / 5,678 files', '22%']);
      await snapshot(page, 'flow-checking.png');

      await emit(page, 'file_check_progress', checked('', 5678, 5678));
      await emit(page, 'file_check_completed', nothingToUpdate(5678));
      answer.resolve([]);
      await until(page, () => window.App.state.isCheckingForUpdates === false, 'the check to end', {
        step: frame,
      });
      await frame();
      shown = await status();
      assert.deepEqual(shown.states, ['status-ready']);
      assert.deepEqual(shown.launch, {disabled: false, text: T.LAUNCH_GAME, spinner: false});
      assert.equal(shown.mode, 'complete');
      await advance(2100);
      shown = await status();
      assert.equal(shown.mode, 'ready');
      assert.equal(shown.text, T.READY_TO_PLAY);
      assert.equal(shown.launch.disabled, false);
      await snapshot(page, 'flow-ready.png');
      assert.equal(native.callsOf('download_all_files').length, 0);
    });
  });

  test('a failed check goes back to ready without a message', async () => {
    const native = new FakeNative({
      commands: {
        get_files_to_update: () => {
          throw 'Failed to fetch hash file: 500';
        },
      },
    });
    await withFlow({native}, async ({page, frame, status}) => {
      // The state before the check starts looks like the state after it: wait for the call first.
      await native.waitForCall('get_files_to_update');
      await until(
        page,
        () =>
          window.App.state.isCheckingForUpdates === false &&
          window.App.state.currentUpdateMode === null,
        'the check to end',
        {step: frame},
      );
      const shown = await status();
      assert.deepEqual(shown.states, ['status-ready']);
      assert.equal(shown.launch.disabled, false);
      assert.equal(shown.toast, null);
    });
  });
});

describe('download', () => {
  const files = [fileInfo('Data/a.pak', 600_000), fileInfo('Data/maps/b.pak', 400_000)];

  test('progress, verification labels and completion, then ready after 500 + 1500 ms', async () => {
    const native = nativeFor([files]);
    await withFlow({native}, async ({page, frame, advance, status}) => {
      const call = await native.waitForCall('download_all_files');
      assert.deepEqual(call.args, {filesToUpdate: files, resumeDownloaded: 0});
      await frame();
      let shown = await status();
      assert.deepEqual(shown.states, ['status-downloading']);
      assert.equal(shown.label, T.DOWNLOADING_FILES);
      assert.deepEqual(
        [shown.pause, shown.launch.disabled, shown.launch.text],
        ['pause', true, T.LAUNCH_GAME],
      );
      assert.equal(shown.sizes, '0.00 B / 976.56 KB');

      await emit(page, 'global_download_progress', progress(370_000, 1_000_000, 2));
      await frame();
      shown = await status();
      assert.deepEqual(
        [shown.percent, shown.bar, shown.sizes, shown.speed],
        ['37%', '37%', '361.33 KB / 976.56 KB', '180.66 KB/s'],
      );
      assert.equal(shown.mode, 'download');
      await snapshot(page, 'flow-downloading.png');

      // Verification steps set the label only; a redraw in between keeps it.
      const labels = [
        [{status: 'started', total_files: 2}, T.VERIFYING_FILES],
        [
          {status: 'verifying', file: 'Data/a.pak', verified: 1, total_files: 2},
          `${T.VERIFYING_FILES} (1/2)`,
        ],
        [
          {status: 'hash_mismatch', file: 'Data/maps/b.pak', expected_size: 400000, actual_size: 3},
          'File corrupted, redownloading: b.pak',
        ],
        [
          {status: 'retrying', file: 'Data/maps/b.pak', attempt: 1, max_attempts: 3},
          'Redownloading (1/3): b.pak',
        ],
      ];
      for (const [payload, label] of labels) {
        await emit(page, 'global_download_progress', progress(1_000_000, 1_000_000, 4));
        await emit(page, 'download_verifying', payload);
        await frame();
        assert.equal((await status()).label, label);
      }
      await emit(page, 'download_verifying', {
        status: 'file_skipped',
        file: 'Data/maps/b.pak',
        reason: 'persistent hash mismatch after redownload attempts',
      });
      await frame();
      shown = await status();
      assert.equal(shown.label, 'Skipped b.pak - may need repair');
      assert.deepEqual(shown.toast, {
        icon: 'warning',
        title: 'File Issue',
        persistent: false,
        elements: 0,
        subtitle: "b.pak could not be verified. Use 'Repair Game Files' if you have issues.",
      });
      await emit(page, 'download_verifying', {status: 'completed', total_files: 2});
      await frame();
      assert.equal((await status()).label, 'Skipped b.pak - may need repair');

      // Completion: the whole bar at once, "complete" after 500 ms, ready 1500 ms later.
      await emit(page, 'download_complete');
      shown = await status();
      assert.deepEqual([shown.bar, shown.percent], ['100%', '100%']);
      native.downloads[0].resolve([600_000, 400_000]);
      await settleBridge(page);
      await advance(480);
      assert.equal((await status()).mode, 'download');
      await advance(40);
      shown = await status();
      assert.equal(shown.mode, 'complete');
      assert.equal(shown.launch.disabled, false);
      await advance(1400);
      assert.equal((await status()).mode, 'complete');
      await advance(120);
      shown = await status();
      assert.equal(shown.mode, 'ready');
      assert.deepEqual(shown.states, ['status-ready']);
      assert.equal(shown.text, T.READY_TO_PLAY);
      assert.deepEqual([shown.pause, shown.launch.disabled], [null, false]);
    });
  });

  test('a burst of events between two frames is drawn once, with the last values', async () => {
    const native = nativeFor([files]);
    await withFlow({native}, async ({page, frame, status}) => {
      await native.waitForCall('download_all_files');
      await frame();
      await page.evaluate(() => {
        // The frames the page asks for, and every text it writes into the status area.
        window.__frames = 0;
        const ask = window.requestAnimationFrame;
        window.requestAnimationFrame = (callback) => {
          window.__frames += 1;
          return ask(callback);
        };
        window.__written = [];
        new MutationObserver((records) => {
          for (const record of records) window.__written.push(record.target.textContent);
        }).observe(document.getElementById('progress-percentage'), {
          childList: true,
          characterData: true,
          subtree: true,
        });
      });
      await page.evaluate(() => {
        for (let bytes = 1000; bytes <= 500_000; bytes += 1000) {
          window.__KAVO__._emit(
            'global_download_progress',
            JSON.stringify({
              downloaded_bytes: bytes,
              total_bytes: 1_000_000,
              base_downloaded: 0,
              elapsed_time: bytes / 100_000,
            }),
          );
          window.__KAVO__._emit(
            'download_verifying',
            JSON.stringify({status: 'verifying', file: 'a', verified: bytes, total_files: 2}),
          );
        }
      });
      const drawn = () => page.evaluate(() => [window.__frames, window.__written]);
      assert.deepEqual(await drawn(), [1, []], 'one frame asked for, nothing drawn before it');
      await frame();
      assert.deepEqual(await drawn(), [1, ['50%']], 'drawn once, with the last values');
      const shown = await status();
      assert.deepEqual(
        [shown.percent, shown.speed, shown.label],
        ['50%', '97.66 KB/s', `${T.VERIFYING_FILES} (500000/2)`],
      );
    });
  });

  test('a check answered late, or a check event after the answer, leaves the download as it is', async () => {
    const native = nativeFor([files]);
    await withFlow({native}, async ({page, frame, status}) => {
      await native.waitForCall('download_all_files');
      await emit(page, 'file_check_progress', checked('Data/a.pak', 1, 2));
      await emit(page, 'file_check_completed', nothingToUpdate(2));
      await frame();
      const shown = await status();
      assert.equal(shown.mode, 'download');
      assert.deepEqual(shown.states, ['status-downloading']);
      assert.equal(shown.launch.disabled, true);
    });
  });

  test('"Download already in progress" attaches to the running download', async () => {
    const native = nativeFor([files]);
    native.on('download_all_files', () => {
      throw 'Download already in progress';
    });
    await withFlow({native}, async ({page, frame, advance, status}) => {
      await native.waitForCall('download_all_files');
      await settleBridge(page);
      await emit(page, 'global_download_progress', progress(500_000, 1_000_000, 1));
      await frame();
      let shown = await status();
      assert.deepEqual(
        [shown.mode, shown.states, shown.percent],
        ['download', ['status-downloading'], '50%'],
      );
      assert.equal(shown.launch.disabled, true);
      assert.equal(await page.evaluate(() => window.App.state.isDownloading), true);
      await emit(page, 'download_complete');
      await advance(2100);
      shown = await status();
      assert.deepEqual(
        [shown.mode, shown.states, shown.launch.disabled],
        ['ready', ['status-ready'], false],
      );
    });
  });

  test('a completion timer never turns a newer run ready', async () => {
    const native = nativeFor([[files[0]], [files[1]]]);
    await withFlow({native}, async ({page, frame, advance, status}) => {
      await native.waitForCall('download_all_files');
      await emit(page, 'download_complete');
      native.downloads[0].resolve([600_000]);
      await settleBridge(page);
      await advance(100);
      // Check & Repair Files right after the completion finds another file.
      await page.click('#settings-button');
      await page.click('#menu-check-repair-files');
      await native.waitForCall('download_all_files', 2);
      await advance(2100);
      await frame();
      const shown = await status();
      assert.equal(shown.mode, 'download');
      assert.deepEqual(shown.states, ['status-downloading']);
      assert.equal(shown.launch.disabled, true);
      // Start-up lets the file cache vouch; Check & Repair reads every file.
      assert.deepEqual(
        native.callsOf('get_files_to_update').map((call) => call.args),
        [{}, {hashAll: true}],
      );
    });
  });
});

describe('broken events', () => {
  test('payloads of the wrong shape change nothing they should not, and break nothing', async () => {
    const native = nativeFor([[fileInfo('Data/a.pak', 1_000_000)]]);
    await withFlow({native}, async ({page, frame, status, console}) => {
      await native.waitForCall('download_all_files');
      await emit(page, 'global_download_progress', progress(250_000, 1_000_000, 1));
      const broken = [
        ['global_download_progress', null],
        ['global_download_progress', 'fast'],
        ['global_download_progress', {downloaded_bytes: 'many', total_bytes: -5, elapsed_time: -1}],
        [
          'global_download_progress',
          {downloaded_bytes: 1e300, total_bytes: 0, base_downloaded: 2e300},
        ],
        ['file_check_progress', {current_count: 'x', total_files: {}}],
        ['file_check_completed', [1, 2]],
        ['download_verifying', {status: ['verifying'], file: {path: 'x'}}],
        ['download_verifying', {status: 'retrying', file: 42}],
        ['download_error', {message: {text: '<b>x</b>'}, file: ['a'], is_partial: true}],
        ['game_status', {weird: true}],
        ['game_ended', 'nobody'],
      ];
      for (const [name, payload] of broken) await emit(page, name, payload);
      await page.evaluate(() => window.__KAVO__._emit('global_download_progress', '{not json'));
      await settleBridge(page);
      await frame();
      const shown = await status();
      assert.equal(shown.mode, 'download');
      assert.deepEqual(shown.states, ['status-downloading']);
      assert.match(shown.percent, /^\d{1,3}%$/);
      assert.ok(Number(shown.percent.slice(0, -1)) <= 100, shown.percent);
      assert.match(shown.speed, /^\d+\.\d\d [KMG]?B\/s$|^0 B\/s$/);
      assert.equal(shown.toast.title, 'Download warning');
      assert.equal(shown.toast.subtitle, T.UPDATE_ERROR_MESSAGE);
      assert.deepEqual(
        console.filter((line) => line.startsWith('pageerror')),
        [],
      );
    });
  });
});

describe('pause and resume', () => {
  const files = [fileInfo('Data/a.pak', 400_000), fileInfo('Data/maps/b.pak', 600_000)];
  const remaining = [files[1]];

  test('pause stops the run, shows its count, and resume picks up with that count', async () => {
    const native = nativeFor([files, remaining]);
    native.on('get_downloaded_bytes', () => 400_000);
    await withFlow({native}, async ({page, frame, status}) => {
      await native.waitForCall('download_all_files');
      await emit(page, 'global_download_progress', progress(380_000, 1_000_000, 2));
      await frame();
      await page.click('#btn-pause-resume');
      await native.waitForCall('cancel_downloads');
      await frame();
      let shown = await status();
      assert.deepEqual(
        [shown.mode, shown.label, shown.pause, shown.speed],
        ['paused', T.PAUSED, 'resume', null],
      );
      assert.equal(shown.launch.disabled, true);

      await emit(page, 'download_cancelled');
      await native.waitForCall('get_downloaded_bytes');
      native.downloads[0].resolve([400_000]);
      await until(
        page,
        () => window.App.state.downloadedSize === 400_000 && !window.App.state.isDownloading,
        'the paused count',
        {step: frame},
      );
      await frame();
      shown = await status();
      assert.deepEqual(
        [shown.mode, shown.states, shown.percent, shown.sizes],
        ['paused', ['status-downloading'], '40%', '390.63 KB / 976.56 KB'],
      );
      await snapshot(page, 'flow-paused.png');

      await page.click('#btn-pause-resume');
      const resumed = await native.waitForCall('download_all_files', 2);
      assert.deepEqual(resumed.args, {filesToUpdate: remaining, resumeDownloaded: 400_000});
      // The check before resuming lets the file cache vouch, as start-up's does.
      assert.deepEqual(native.callsOf('get_files_to_update')[1].args, {});
      await frame();
      shown = await status();
      assert.deepEqual(
        [shown.mode, shown.states, shown.label, shown.pause],
        ['download', ['status-downloading'], T.DOWNLOADING_FILES, 'pause'],
      );
      assert.equal(shown.sizes, '390.63 KB / 976.56 KB');
      // The count shown never goes back.
      await emit(page, 'global_download_progress', progress(700_000, 1_000_000, 1, 400_000));
      await frame();
      shown = await status();
      assert.deepEqual([shown.percent, shown.speed], ['70%', '292.97 KB/s']);
    });
  });

  test('a resume before the paused run has answered waits for it; a late cancel does not pause the new run', async () => {
    const native = nativeFor([files, remaining, remaining]);
    native.on('get_downloaded_bytes', () => 400_000);
    await withFlow({native}, async ({page, frame, status}) => {
      await native.waitForCall('download_all_files');
      await page.click('#btn-pause-resume');
      await native.waitForCall('cancel_downloads');
      await emit(page, 'download_cancelled');
      await native.waitForCall('get_downloaded_bytes');
      await until(
        page,
        () =>
          !window.App.state.isTogglingPauseResume && window.App.state.downloadedSize === 400_000,
        'the pause',
        {step: frame},
      );

      // Resume while the paused run has not answered.
      await page.click('#btn-pause-resume');
      await frame();
      assert.deepEqual((await status()).states, ['status-checking']);
      await emit(page, 'download_cancelled'); // the run's second cancel (more than 16 files)
      await settleBridge(page);
      assert.equal(
        native.callsOf('get_files_to_update').length,
        1,
        'no check before the old run answered',
      );
      assert.equal(
        native.callsOf('get_downloaded_bytes').length,
        1,
        'the late cancel is not applied',
      );

      native.downloads[0].resolve([400_000]);
      const resumed = await native.waitForCall('download_all_files', 2);
      assert.equal(resumed.args.resumeDownloaded, 400_000);
      await frame();
      let shown = await status();
      assert.deepEqual(
        [shown.mode, shown.states, shown.pause],
        ['download', ['status-downloading'], 'pause'],
      );

      // A pause and an immediate resume, before the native side even reported the cancel.
      await page.click('#btn-pause-resume');
      await native.waitForCall('cancel_downloads', 2);
      await until(page, () => !window.App.state.isTogglingPauseResume, 'the pause', {step: frame});
      await page.click('#btn-pause-resume');
      await emit(page, 'download_cancelled');
      await settleBridge(page);
      native.downloads[1].resolve([]);
      await native.waitForCall('download_all_files', 3);
      await frame();
      shown = await status();
      assert.deepEqual([shown.mode, shown.states], ['download', ['status-downloading']]);
      assert.equal(await page.evaluate(() => window.App.state.isDownloading), true);
    });
  });

  test("a resume whose check fails is paused again, with LAUNCH's own face", async () => {
    const native = nativeFor([files]);
    native.on('get_downloaded_bytes', () => 400_000);
    await withFlow({native}, async ({page, frame, status}) => {
      await native.waitForCall('download_all_files');
      await page.click('#btn-pause-resume');
      await native.waitForCall('cancel_downloads');
      await emit(page, 'download_cancelled');
      native.downloads[0].resolve([400_000]);
      await until(
        page,
        () => !window.App.state.isDownloading && !window.App.state.isTogglingPauseResume,
        'the pause',
        {step: frame},
      );

      native.on('get_files_to_update', () => {
        throw 'Failed to fetch hash file: 500';
      });
      await page.click('#btn-pause-resume');
      await native.waitForCall('get_files_to_update', 2);
      await until(page, () => !window.App.state.isTogglingPauseResume, 'the failed resume', {
        step: frame,
      });
      await frame();
      const shown = await status();
      assert.deepEqual(
        [shown.mode, shown.states, shown.label, shown.pause],
        ['paused', ['status-downloading'], T.PAUSED, 'resume'],
      );
      assert.deepEqual(shown.launch, {disabled: true, text: T.LAUNCH_GAME, spinner: false});
    });
  });

  test('a pause the native side refuses stays paused; progress then leaves the mode alone', async () => {
    const native = nativeFor([files]);
    native.on('cancel_downloads', () => {
      throw 'Failed to cancel';
    });
    await withFlow({native}, async ({page, frame, status}) => {
      await native.waitForCall('download_all_files');
      await page.click('#btn-pause-resume');
      await native.waitForCall('cancel_downloads');
      await until(page, () => !window.App.state.isTogglingPauseResume, 'the pause', {step: frame});
      await emit(page, 'global_download_progress', progress(500_000, 1_000_000, 1));
      await frame();
      const shown = await status();
      assert.deepEqual([shown.mode, shown.label, shown.percent], ['paused', T.PAUSED, '50%']);
      assert.equal(await page.evaluate(() => window.App.state.isPauseRequested), false);
    });
  });
});

describe('a new game folder', () => {
  test('stops the old download, checks the server, then checks the new folder', async () => {
    const files = [fileInfo('Data/a.pak', 600_000)];
    const native = nativeFor([files, []]);
    const reachable = deferred();
    native.on('check_server_connection', () =>
      native.callsOf('check_server_connection').length === 1 ? true : reachable.promise,
    );
    await withFlow({native}, async ({page, frame, status}) => {
      await native.waitForCall('download_all_files');
      await emit(page, 'global_download_progress', progress(300_000, 600_000, 1));
      const changed = callModule(page, 'updateFlow.js', 'handleGamePathChange');
      await native.waitForCall('cancel_downloads');
      await native.waitForCall('check_server_connection', 2);
      await frame();
      let shown = await status();
      assert.deepEqual([shown.states, shown.sizes], [['status-checking'], '0.00 B / 0.00 B']);
      assert.equal(shown.launch.disabled, true);

      // The old run ends as cancelled while the new folder is checked: that is no pause.
      await emit(page, 'download_cancelled');
      native.downloads[0].resolve([]);
      reachable.resolve(true);
      await changed;
      await native.waitForCall('get_files_to_update', 2);
      await until(page, () => window.App.state.currentUpdateMode === 'complete', 'the new check', {
        step: frame,
      });
      shown = await status();
      assert.deepEqual([shown.states, shown.launch.disabled], [['status-ready'], false]);
      assert.equal(native.callsOf('get_downloaded_bytes').length, 0);
    });
  });

  // The old folder's check is still out when the folder changes: whatever it answers is stale.
  for (const outcome of ['answers a list', 'fails']) {
    test(`a check of the old folder that ${outcome} late is dropped; the new folder is checked`, async () => {
      const old = deferred();
      const fresh = deferred();
      const reachable = deferred();
      const native = new FakeNative();
      native.on('get_files_to_update', () =>
        native.callsOf('get_files_to_update').length === 1 ? old.promise : fresh.promise,
      );
      native.on('check_server_connection', () =>
        native.callsOf('check_server_connection').length === 1 ? true : reachable.promise,
      );
      await withFlow({native}, async ({page, frame, status}) => {
        await native.waitForCall('get_files_to_update');
        const changed = callModule(page, 'updateFlow.js', 'handleGamePathChange');
        await native.waitForCall('cancel_downloads');
        await native.waitForCall('check_server_connection', 2);
        if (outcome === 'fails') {
          old.reject('Failed to fetch hash file: 500');
        } else {
          old.resolve([fileInfo('Data/old.pak', 600_000)]);
        }
        // The old answer has arrived while the new folder waits for the file server.
        await settleBridge(page);
        await frame();
        const checking = [
          'file_check',
          ['status-checking'],
          {disabled: true, text: T.CHECKING_BTN, spinner: true},
        ];
        let shown = await status();
        assert.deepEqual([shown.mode, shown.states, shown.launch], checking);

        reachable.resolve(true);
        await native.waitForCall('get_files_to_update', 2);
        await frame();
        shown = await status();
        assert.deepEqual([shown.mode, shown.states, shown.launch], checking);

        fresh.resolve([]);
        await changed;
        await until(
          page,
          () => window.App.state.currentUpdateMode === 'complete',
          'the new check',
          {step: frame},
        );
        shown = await status();
        assert.deepEqual([shown.states, shown.launch.disabled], [['status-ready'], false]);
        assert.equal(native.callsOf('download_all_files').length, 0);
      });
    });
  }

  test('an unreachable file server leaves the new folder unchecked', async () => {
    const native = new FakeNative();
    await withFlow({native}, async ({page, frame, status}) => {
      await until(
        page,
        () => window.App.state.currentUpdateMode === 'complete',
        'the first check',
        {step: frame},
      );
      native.on('check_server_connection', () => false);
      await callModule(page, 'updateFlow.js', 'handleGamePathChange');
      await frame();
      const shown = await status();
      assert.deepEqual([shown.states, shown.launch.disabled], [['status-ready'], false]);
      assert.equal(native.callsOf('get_files_to_update').length, 1);
    });
  });
});

describe('language', () => {
  test('the status area speaks the language of the settings file', async () => {
    const files = [fileInfo('Data/a.pak', 600_000)];
    const native = nativeFor([files]);
    native.on('get_language_from_config', () => 'GER');
    const GER = readJson('web/translations.json').GER;
    await withFlow({native}, async ({page, frame, status}) => {
      await native.waitForCall('download_all_files');
      await frame();
      let shown = await status();
      assert.deepEqual([shown.label, shown.launch.text], [GER.DOWNLOADING_FILES, GER.LAUNCH_GAME]);
      await page.click('#btn-pause-resume');
      await native.waitForCall('cancel_downloads');
      await frame();
      assert.equal((await status()).label, GER.PAUSED);
    });
  });
});

describe('failures', () => {
  const files = [fileInfo('Data/a.pak', 600_000), fileInfo('Data/maps/b.pak', 400_000)];

  // After a failure the player starts over: a second check that finds nothing ends ready.
  async function expectFreshCheckEndsReady({page, native, frame, status}) {
    await native.waitForCall('get_files_to_update', 2);
    await until(page, () => window.App.state.currentUpdateMode === 'complete', 'the new check', {
      step: frame,
    });
    const shown = await status();
    assert.deepEqual([shown.states, shown.launch.disabled], [['status-ready'], false]);
  }

  test('a file fails: a warning; the run fails: the error state, and nothing later undoes it', async () => {
    const native = nativeFor([files, []]);
    await withFlow({native}, async ({page, frame, advance, status}) => {
      await native.waitForCall('download_all_files');
      await emit(page, 'download_error', {
        message: 'Server returned status: 503 Service Unavailable',
        file: 'Data\\maps\\b.pak',
        is_partial: true,
      });
      let shown = await status();
      assert.deepEqual(shown.toast, {
        icon: 'warning',
        title: 'Failed: b.pak',
        persistent: false,
        elements: 0,
        subtitle: 'Server returned status: 503 Service Unavailable',
      });
      assert.deepEqual(shown.states, ['status-downloading']);
      await emit(page, 'download_error', {message: 'cut', file: '', is_partial: true});
      assert.equal((await status()).toast.title, 'Download warning');

      const report =
        '1 file(s) failed to download: Data/maps/b.pak: <img src=x onerror=alert(1)> 503';
      await emit(page, 'download_error', {message: report, file: '', failed_count: 1});
      await frame();
      shown = await status();
      assert.deepEqual(
        [shown.states, shown.error, shown.pause],
        [['status-error'], 'Error', 'resume'],
      );
      assert.deepEqual(shown.toast, {
        icon: 'error',
        title: 'Update Error',
        subtitle: report,
        persistent: true,
        elements: 0,
      });
      assert.equal(shown.launch.disabled, true);
      await snapshot(page, 'flow-error.png');

      native.downloads[0].reject(report);
      await emit(page, 'download_complete');
      await emit(page, 'download_cancelled');
      await advance(3000);
      shown = await status();
      assert.deepEqual(
        [shown.mode, shown.states, shown.launch.disabled],
        ['error', ['status-error'], true],
      );
      assert.equal(shown.toast.subtitle, report);
      assert.equal(native.callsOf('get_downloaded_bytes').length, 0);

      // Check & Repair Files starts over; the lasting toast stands aside of the open menu.
      await page.click('#settings-button');
      await page.click('#menu-check-repair-files');
      await expectFreshCheckEndsReady({page, native, frame, status});
    });
  });

  test('a stalled run keeps its error; the button beside it starts a fresh check', async () => {
    const native = nativeFor([files, []]);
    await withFlow({native}, async ({page, frame, status}) => {
      await native.waitForCall('download_all_files');
      await emit(page, 'download_error', {
        message: 'Download stalled. Please retry.',
        file: 'Data/a.pak',
      });
      await emit(page, 'download_cancelled');
      native.downloads[0].resolve([400_000]);
      await settleBridge(page);
      await frame();
      let shown = await status();
      assert.deepEqual(
        [shown.mode, shown.states, shown.pause],
        ['paused', ['status-error'], 'resume'],
      );
      assert.equal(shown.toast.subtitle, 'Download stalled. Please retry.');
      assert.equal(native.callsOf('get_downloaded_bytes').length, 0);

      await page.click('#btn-pause-resume');
      await expectFreshCheckEndsReady({page, native, frame, status});
      // Starting over is a check like start-up's, not a repair.
      assert.deepEqual(native.callsOf('get_files_to_update')[1].args, {});
    });
  });

  test('a download refused without an event of its own still shows the error', async () => {
    const native = nativeFor([files]);
    native.on('download_all_files', () => {
      throw 'Failed to read config: permission denied';
    });
    await withFlow({native}, async ({page, frame, status}) => {
      await native.waitForCall('download_all_files');
      await until(page, () => window.App.state.currentUpdateMode === 'error', 'the failure', {
        step: frame,
      });
      const shown = await status();
      assert.deepEqual(shown.states, ['status-error']);
      assert.equal(shown.toast.subtitle, 'Failed to read config: permission denied');
      assert.equal(shown.launch.disabled, true);
    });
  });
});
