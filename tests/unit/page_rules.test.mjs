// The page's pure rules, straight from their modules: the update state, the download
// arithmetic and texts, the sign-in link and the stored user number.

import assert from 'node:assert/strict';
import {describe, test} from 'node:test';

import {mostRecentlyUsed} from '../../web/accountManager.js';
import {userNoAsNumber} from '../../web/utils/signIn.js';
import {parseDeepLink} from '../../web/utils/deepLink.js';
import {
  calculateRemainingSize,
  calculateResumeSnapshot,
  calculateTotalSize,
  formatSize,
  formatSpeed,
  getFileIssueNotice,
  getVerifyingLabel,
  shortFileName,
} from '../../web/utils/download.js';
import {
  getPathChangeResetState,
  getProgressUpdateMode,
  getResetState,
  getStatusKey,
  getUpdateErrorMessage,
  INITIAL_STATE,
  isPartialDownloadError,
  shouldDisableLaunch,
  shouldIgnoreDownloadCancelled,
} from '../../web/utils/updateState.js';

function table(cases, run) {
  for (const c of cases) assert.deepEqual(run(c), c.want, c.name ?? JSON.stringify(c));
}

describe('update state', () => {
  test('the record starts with no mode, every flag off but the first launch, and zeros', () => {
    assert.equal(INITIAL_STATE.currentUpdateMode, null);
    assert.equal(INITIAL_STATE.downloadStartTime, null);
    for (const [field, value] of Object.entries(INITIAL_STATE)) {
      if (typeof value === 'boolean') assert.equal(value, field === 'isFirstLaunch', field);
      if (typeof value === 'number') assert.equal(value, 0, field);
    }
  });

  test('a reset leaves the running check, sign-in, launch and first start alone', () => {
    const reset = getResetState();
    for (const kept of [
      'isCheckingForUpdates',
      'isAuthenticated',
      'isGameLaunching',
      'isFirstLaunch',
      'updateCheckPerformedOnLogin',
      'updateCheckPerformedOnRefresh',
    ]) {
      assert.ok(!Object.hasOwn(reset, kept), kept);
    }
    assert.equal(reset.currentUpdateMode, null);
    assert.equal(reset.updateError, false);
    assert.equal(reset.isDownloading, false);
    assert.equal(reset.isGameRunning, false);
    const pathChange = getPathChangeResetState();
    assert.equal(pathChange.currentUpdateMode, 'file_check');
    assert.equal(pathChange.downloadedSize, 0);
    assert.ok(!Object.hasOwn(pathChange, 'isAuthenticated'));
  });

  test('shouldDisableLaunch', () => {
    table(
      [
        {args: {disabled: false, currentUpdateMode: null, updateError: false}, want: false},
        {args: {disabled: true, currentUpdateMode: 'ready', updateError: false}, want: true},
        {args: {disabled: false, currentUpdateMode: 'ready', updateError: true}, want: true},
        {args: {disabled: false, currentUpdateMode: 'download', updateError: false}, want: true},
        {args: {disabled: false, currentUpdateMode: 'paused', updateError: false}, want: true},
        {args: {disabled: false, currentUpdateMode: 'error', updateError: false}, want: true},
        {args: {disabled: false, currentUpdateMode: 'complete', updateError: false}, want: false},
        {
          args: {disabled: false, currentUpdateMode: 'file_check', updateError: false},
          want: false,
        },
        {args: {currentUpdateMode: 'ready'}, want: false},
      ],
      (c) => shouldDisableLaunch(c.args),
    );
  });

  test('getProgressUpdateMode', () => {
    table(
      [
        {args: {currentUpdateMode: 'ready', isUpdateAvailable: true}, want: 'ready'},
        {args: {currentUpdateMode: 'complete', isUpdateAvailable: true}, want: 'complete'},
        {args: {currentUpdateMode: 'paused', isUpdateAvailable: true}, want: 'paused'},
        {args: {currentUpdateMode: 'error', isUpdateAvailable: true}, want: 'error'},
        {args: {currentUpdateMode: 'download', isUpdateAvailable: true}, want: 'download'},
        {args: {currentUpdateMode: 'file_check', isUpdateAvailable: true}, want: 'download'},
        {args: {currentUpdateMode: null, isUpdateAvailable: undefined}, want: 'download'},
        {
          args: {currentUpdateMode: 'download', isUpdateAvailable: true, isDownloadComplete: true},
          want: 'download',
        },
        {args: {currentUpdateMode: 'file_check', isUpdateAvailable: false}, want: 'file_check'},
      ],
      (c) => getProgressUpdateMode(c.args),
    );
  });

  test('isPartialDownloadError and shouldIgnoreDownloadCancelled', () => {
    table(
      [
        {payload: {message: 'x', file: 'a', is_partial: true}, want: true},
        {payload: {message: 'x', file: '', failed_count: 2}, want: false},
        {payload: {message: 'Download stalled. Please retry.', file: 'a'}, want: false},
        {payload: {is_partial: 1}, want: true},
        {payload: null, want: false},
        {payload: undefined, want: false},
      ],
      (c) => isPartialDownloadError(c.payload),
    );
    table(
      [
        {state: {updateError: true, isPauseRequested: false}, want: true},
        {state: {updateError: true, isPauseRequested: true}, want: false},
        {state: {updateError: false, isPauseRequested: false}, want: false},
        {state: {updateError: false, isPauseRequested: true}, want: false},
      ],
      (c) => shouldIgnoreDownloadCancelled(c.state),
    );
  });

  test('getUpdateErrorMessage: the one failure text of the page', () => {
    const throwing = {
      toString() {
        throw new Error('no');
      },
    };
    table(
      [
        {error: 'Disk full', want: 'Disk full'},
        {error: '   ', want: 'fallback'},
        {error: '', want: 'fallback'},
        {error: new Error('Bad answer'), want: 'Bad answer'},
        {error: {message: '  '}, want: '[object Object]'},
        {error: {message: 42}, want: '[object Object]'},
        {error: 404, want: '404'},
        {error: null, want: 'fallback'},
        {error: undefined, want: 'fallback'},
        {error: Object.create(null), want: 'fallback'},
        {error: throwing, want: 'fallback'},
        {error: {toString: () => ''}, want: 'fallback'},
      ],
      (c) => getUpdateErrorMessage(c.error, 'fallback'),
    );
  });

  test('getStatusKey', () => {
    table(
      [
        {state: {updateError: true, isDownloadComplete: true}, want: 'UPDATE_ERROR_MESSAGE'},
        {state: {isDownloadComplete: true, isUpdateAvailable: true}, want: 'READY_TO_PLAY'},
        {
          state: {isUpdateAvailable: false, currentUpdateMode: 'file_check'},
          want: 'READY_TO_PLAY',
        },
        {
          state: {isUpdateAvailable: true, currentUpdateMode: 'file_check'},
          want: 'VERIFYING_FILES',
        },
        {
          state: {isUpdateAvailable: true, currentUpdateMode: 'download'},
          want: 'DOWNLOADING_FILES',
        },
        {state: {isUpdateAvailable: true, currentUpdateMode: null}, want: 'DOWNLOADING_FILES'},
      ],
      (c) => getStatusKey(c.state),
    );
  });
});

describe('download arithmetic', () => {
  test('calculateRemainingSize and calculateTotalSize', () => {
    table(
      [
        {files: [{size: 100, existing_size: 40}, {size: 50}], want: [110, 150]},
        {files: [{size: 100, existing_size: 150}], want: [0, 100]},
        {files: [{size: '100'}, {size: 7, existing_size: '3'}], want: [7, 7]},
        {files: [{}, null, {size: NaN}, {size: Infinity}], want: [0, 0]},
        {files: [], want: [0, 0]},
        {files: 'not a list', want: [0, 0]},
        {files: undefined, want: [0, 0]},
      ],
      (c) => [calculateRemainingSize(c.files), calculateTotalSize(c.files)],
    );
  });

  test('calculateResumeSnapshot never shows less than before the pause', () => {
    const remaining = (bytes) => [{size: bytes}];
    table(
      [
        {name: 'part done', args: [1000, 400, remaining(500)], want: [500, 1000, 500]},
        {name: 'nothing left', args: [1000, 400, []], want: [0, 1000, 400]},
        {name: 'no total yet', args: [0, 400, remaining(300)], want: [300, 300, 400]},
        {name: 'count ahead', args: [1000, 900, remaining(500)], want: [500, 1000, 900]},
        {
          name: 'more left than the total',
          args: [1000, 100, remaining(1500)],
          want: [1500, 1000, 100],
        },
        {name: 'missing count', args: [1000, undefined, remaining(200)], want: [200, 1000, 800]},
        {name: 'count past the total', args: [1000, 2000, remaining(0)], want: [0, 1000, 2000]},
        {name: 'not a list', args: [1000, 300, null], want: [0, 1000, 300]},
        {name: 'negative count', args: [1000, -50, remaining(1000)], want: [1000, 1000, 0]},
      ],
      (c) => {
        const {remainingSize, newTotalSize, clampedDownloaded} = calculateResumeSnapshot(...c.args);
        return [remainingSize, newTotalSize, clampedDownloaded];
      },
    );
  });
});

describe('formats', () => {
  test('sizes', () => {
    table(
      [
        {bytes: 0, want: '0.00 B'},
        {bytes: 1023, want: '1023.00 B'},
        {bytes: 1024, want: '1.00 KB'},
        {bytes: 1536, want: '1.50 KB'},
        {bytes: 1048576, want: '1.00 MB'},
        {bytes: 3.5 * 2 ** 30, want: '3.50 GB'},
        {bytes: 2 ** 40, want: '1.00 TB'},
        {bytes: 2 ** 50, want: '1024.00 TB'},
        {bytes: undefined, want: '0 B'},
        {bytes: null, want: '0 B'},
        {bytes: 'x', want: '0 B'},
        {bytes: '1536', want: '0 B'},
        {bytes: NaN, want: '0 B'},
        {bytes: Infinity, want: '0 B'},
      ],
      (c) => formatSize(c.bytes),
    );
  });

  test('speeds', () => {
    table(
      [
        {speed: 0, want: '0.00 B/s'},
        {speed: 512, want: '512.00 B/s'},
        {speed: 2.5 * 1024 * 1024, want: '2.50 MB/s'},
        {speed: 2 ** 40, want: '1024.00 GB/s'},
        {speed: Infinity, want: '0 B/s'},
        {speed: NaN, want: '0 B/s'},
        {speed: -1, want: '0 B/s'},
        {speed: undefined, want: '0 B/s'},
      ],
      (c) => formatSpeed(c.speed),
    );
  });
});

describe('verification texts', () => {
  const t = (key) => ({VERIFYING_FILES: 'Verifying files...'})[key] ?? key;

  test('short names cut at the last slash of either kind', () => {
    table(
      [
        {path: 'Data/Maps/world.pak', want: 'world.pak'},
        {path: 'Data\\Maps\\world.pak', want: 'world.pak'},
        {path: 'Data/Maps\\mixed.pak', want: 'mixed.pak'},
        {path: 'plain.pak', want: 'plain.pak'},
        {path: '', want: ''},
        {path: undefined, want: ''},
        {path: 7, want: ''},
      ],
      (c) => shortFileName(c.path),
    );
  });

  test('a label per verification step, exactly as shown', () => {
    const file = 'Data/Maps/world.pak';
    table(
      [
        {payload: {status: 'started', total_files: 4}, want: 'Verifying files...'},
        {
          payload: {status: 'verifying', file, verified: 3, total_files: 10},
          want: 'Verifying files... (3/10)',
        },
        {
          payload: {status: 'hash_mismatch', file, expected_size: 10, actual_size: 9},
          want: 'File corrupted, redownloading: world.pak',
        },
        {
          payload: {status: 'retrying', file, attempt: 2, max_attempts: 3},
          want: 'Redownloading (2/3): world.pak',
        },
        {
          payload: {
            status: 'verification_error',
            file,
            error: 'Permission denied',
            attempt: 1,
            max_attempts: 3,
          },
          want: 'Error verifying world.pak: Permission denied',
        },
        {
          payload: {status: 'verification_error', file},
          want: 'Error verifying world.pak: Unknown error',
        },
        {
          payload: {status: 'verify_retry', file, attempt: 2, max_attempts: 5, reason: 'Busy'},
          want: 'Retrying world.pak (2/5): Busy',
        },
        {
          payload: {status: 'verify_retry', file, attempt: 3, max_attempts: 5, reason: ''},
          want: 'Retrying world.pak (3/5): file may be locked',
        },
        {
          payload: {status: 'verify_skipped', file, reason: 'gone'},
          want: 'Skipped verification for world.pak: gone',
        },
        {
          payload: {status: 'verify_skipped', file},
          want: 'Skipped verification for world.pak: could not access file',
        },
        {
          payload: {
            status: 'file_skipped',
            file,
            reason: 'persistent hash mismatch after redownload attempts',
          },
          want: 'Skipped world.pak - may need repair',
        },
        {payload: {status: 'completed', total_files: 4}, want: null},
        {payload: {status: 'something new'}, want: null},
        {payload: null, want: null},
        {payload: 'verifying', want: null},
      ],
      (c) => getVerifyingLabel(c.payload, t),
    );
  });

  test('only a skipped file brings the File Issue notice', () => {
    assert.deepEqual(
      getFileIssueNotice({status: 'file_skipped', file: 'Data/<img src=x onerror=alert(1)>.pak'}),
      {
        title: 'File Issue',
        subtitle:
          "<img src=x onerror=alert(1)>.pak could not be verified. Use 'Repair Game Files' if you have issues.",
      },
    );
    assert.equal(getFileIssueNotice({status: 'hash_mismatch', file: 'a'}), null);
    assert.equal(getFileIssueNotice(null), null);
  });
});

describe('sign-in link', () => {
  test('parseDeepLink accepts the link as engines parse it, and nothing else', () => {
    table(
      [
        {link: 'kavoquellmoor://auth?token=T1', want: {token: 'T1', provider: undefined}},
        {
          link: 'kavoquellmoor://auth?token=T1&provider=discord',
          want: {token: 'T1', provider: 'discord'},
        },
        {link: 'kavoquellmoor://auth/?token=T2', want: {token: 'T2', provider: undefined}},
        {link: 'kavoquellmoor://AUTH?token=T3', want: {token: 'T3', provider: undefined}},
        {link: 'KAVOQUELLMOOR://auth?token=T4', want: {token: 'T4', provider: undefined}},
        {link: 'kavoquellmoor:////auth?token=T5', want: {token: 'T5', provider: undefined}},
        {
          link: 'kavoquellmoor://auth?token=a%2Bb%3D&provider=',
          want: {token: 'a+b=', provider: undefined},
        },
        {link: 'kavoquellmoor://other?token=T', want: null},
        {link: 'kavoquellmoor://auth/extra?token=T', want: null},
        {link: 'kavoquellmoor://auth:8080?token=T', want: null},
        {link: 'kavoquellmoor:auth?token=T', want: null},
        {link: 'https://auth?token=T', want: null},
        {link: 'https://example.com//auth?token=T', want: null},
        {link: 'kavoquellmoor://auth', want: null},
        {link: 'kavoquellmoor://auth?token=', want: null},
        {link: 'kavoquellmoor://auth?provider=google', want: null},
        {link: 'not a link', want: null},
        {link: '', want: null},
        {link: null, want: null},
        {link: {href: 'kavoquellmoor://auth?token=T'}, want: null},
      ],
      (c) => parseDeepLink(c.link),
    );
  });
});

describe('saved accounts', () => {
  test('a stored user number is handed over only as a non-zero 32-bit integer', () => {
    table(
      [
        {text: '42', want: 42},
        {text: '-7', want: -7},
        {text: '2147483647', want: 2147483647},
        {text: '-2147483648', want: -2147483648},
        {text: '2147483648', want: null},
        {text: '0', want: null},
        {text: '-0', want: null},
        {text: 'abc', want: null},
        {text: '12abc', want: null},
        {text: ' 12', want: null},
        {text: '1.5', want: null},
        {text: '1e3', want: null},
        {text: '', want: null},
        {text: null, want: null},
      ],
      (c) => userNoAsNumber(c.text),
    );
  });

  test('the account used last is the one with the largest lastUsed', () => {
    table(
      [
        {
          accounts: [
            {userNo: '1', lastUsed: 5},
            {userNo: '2', lastUsed: 9},
          ],
          want: '2',
        },
        {accounts: [{userNo: '1'}, {userNo: '2', lastUsed: 1}], want: '2'},
        {accounts: [{userNo: '1'}, {userNo: '2'}], want: '1'},
        {
          accounts: [
            {userNo: '1', lastUsed: 'late'},
            {userNo: '2', lastUsed: 0},
          ],
          want: '1',
        },
        {accounts: [], want: undefined},
      ],
      (c) => mostRecentlyUsed(c.accounts)?.userNo,
    );
  });
});
