// The update flow: check the game files, download what differs, follow the native download's
// events through verification to completion, pause and resume. The native side may answer and
// send events in any order relative to each other; the guards in App.state and the run counter
// below keep every step applied to the run it belongs to.

import * as native from './native.js';
import {logFailure} from './native.js';
import {
  calculateResumeSnapshot,
  calculateTotalSize,
  getFileIssueNotice,
  getVerifyingLabel,
  shortFileName,
} from './utils/download.js';
import {
  getPathChangeResetState,
  getProgressUpdateMode,
  getResetState,
  getUpdateErrorMessage,
  isPartialDownloadError,
  shouldIgnoreDownloadCancelled,
} from './utils/updateState.js';

export const NO_UPDATE_READY_DELAY_MS = 1000;
export const COMPLETION_HOLD_MS = 500;
export const READY_AFTER_COMPLETION_MS = 1500;
const ALREADY_RUNNING = 'Download already in progress';
// The flow names no fallback of its own: a failure without a text logs blank, and the error
// state then shows the translated update error.
const NO_TEXT = '';

function count(value) {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

// The native side takes whole, non-negative byte counts only.
function wholeBytes(value) {
  return Math.max(0, Math.floor(count(value)));
}

export function installUpdateFlow(App) {
  // Every check, resume and folder change starts a new run; a timer or a late answer of an
  // earlier run finds a newer number and does nothing.
  let run = 0;
  // Settles once this page's last download_all_files call has answered and been handled.
  let downloadSettled = Promise.resolve();
  // Settles once the last check (with the download it started) has ended.
  let checkSettled = Promise.resolve();

  function newRun() {
    run += 1;
    return run;
  }

  function isCurrent(mine) {
    return mine === run;
  }

  // Runs `step` after `ms` unless a newer run has started meanwhile.
  function later(ms, step) {
    const mine = run;
    setTimeout(() => {
      if (isCurrent(mine)) step();
    }, ms);
  }

  async function filesToUpdate() {
    const files = await native.invoke('get_files_to_update');
    if (!Array.isArray(files)) throw 'The file check answered something other than a list';
    return files;
  }

  App.resetState = function resetState() {
    App.setState(getResetState());
  };

  // --- check --------------------------------------------------------------------------------

  async function check() {
    const mine = newRun();
    App.resetState();
    App.setState({isCheckingForUpdates: true, currentUpdateMode: 'file_check'});
    App.updateLaunchGameButton(true);
    App.showCheckingState(0, 0);
    try {
      // A download this page started before (a failed one, say) has answered first.
      await downloadSettled;
      if (!isCurrent(mine)) return;
      const files = await filesToUpdate();
      // A newer run (a new game folder, say) has taken over: this folder's answer is stale.
      if (!isCurrent(mine)) return;
      if (files.length === 0) {
        App.setState({isUpdateAvailable: false, currentUpdateMode: 'complete'});
        App.hideCheckingState();
        App.updateLaunchGameButton(false);
        later(NO_UPDATE_READY_DELAY_MS, () => App.setState({currentUpdateMode: 'ready'}));
      } else {
        App.setState({
          isUpdateAvailable: true,
          currentUpdateMode: 'complete',
          totalSize: calculateTotalSize(files),
        });
        App.setState({currentUpdateMode: 'download'});
        await App.runPatchSystem(files);
      }
    } catch (error) {
      logFailure('The file check', NO_TEXT)(error);
      if (!isCurrent(mine)) return;
      App.resetState();
      App.hideCheckingState();
      App.updateLaunchGameButton(false);
    } finally {
      App.setState({isCheckingForUpdates: false});
    }
  }

  App.checkForUpdates = function checkForUpdates() {
    if (App.state.isCheckingForUpdates) return Promise.resolve();
    checkSettled = check();
    return checkSettled;
  };

  // --- download -----------------------------------------------------------------------------

  // Feeds the answer's byte counts (one per downloaded file, in list order) as running totals.
  function applyAnswer(counts) {
    if (!Array.isArray(counts)) return;
    let downloaded = 0;
    let previous = {bytes: 0, at: Date.now()};
    for (const bytes of counts) {
      downloaded += count(bytes);
      const at = Date.now();
      const seconds = (at - previous.at) / 1000;
      const speed = seconds > 0 ? (downloaded - previous.bytes) / seconds : 0;
      App.handleDownloadProgress({downloaded, total: App.state.totalSize, speed});
      previous = {bytes: downloaded, at};
    }
  }

  async function download(files, mine) {
    let attached = false;
    try {
      if (files.length === 0) return;
      App.showDownloadingState();
      const counts = await native.invoke('download_all_files', {
        filesToUpdate: files,
        resumeDownloaded: wholeBytes(App.state.downloadedSize),
      });
      // A paused run's answer, or one that a newer run has overtaken, shows nothing.
      if (!isCurrent(mine) || App.state.currentUpdateMode === 'paused') return;
      applyAnswer(counts);
    } catch (error) {
      const text = getUpdateErrorMessage(error, NO_TEXT);
      if (!isCurrent(mine)) {
        // A newer run has taken over since; its own outcome is what the player sees.
        logFailure('An earlier download', NO_TEXT)(error);
        return;
      }
      if (text.includes(ALREADY_RUNNING)) {
        // Another call started the native download: follow it through its events.
        attached = true;
        App.setState({
          currentUpdateMode: 'download',
          isUpdateAvailable: true,
          updateError: false,
          isPauseRequested: false,
        });
        App.showDownloadingState();
        return;
      }
      logFailure('The download', NO_TEXT)(error);
      // The run's own failure event usually came first and shows the failure already.
      const alreadyShown = App.state.updateError;
      App.setState({updateError: true, currentUpdateMode: 'error', isUpdateAvailable: true});
      if (!alreadyShown) App.showErrorState(text || App.t('UPDATE_ERROR_MESSAGE'));
    } finally {
      if (!attached) {
        App.setState({isDownloading: false});
        if (isCurrent(mine)) App.updateLaunchGameButton(App.state.currentUpdateMode === 'paused');
      }
    }
  }

  App.runPatchSystem = function runPatchSystem(filesToUpdate) {
    if (App.state.isDownloading) return Promise.resolve();
    App.setState({isDownloading: true});
    App.updateLaunchGameButton(true);
    const files = Array.isArray(filesToUpdate) ? filesToUpdate : [];
    downloadSettled = download(files, run);
    return downloadSettled;
  };

  // One progress record: bytes of this run so far, the run's total and a speed to fall back on.
  App.handleDownloadProgress = function handleDownloadProgress(record) {
    const state = App.state;
    const recordTotal = count(record?.total);
    const totalSize = state.totalSize > 0 ? state.totalSize : recordTotal;
    const downloaded = count(record?.downloaded) + count(state.downloadedBytesOffset);
    const total = Math.max(totalSize, recordTotal);
    const now = Date.now();
    const startedAt = state.downloadStartTime ?? now;
    const seconds = (now - startedAt) / 1000;
    App.setState({
      totalSize,
      downloadStartTime: startedAt,
      currentProgress: total > 0 ? Math.min(100, (downloaded / total) * 100) : 0,
      currentSpeed: seconds > 0 ? count(record?.downloaded) / seconds : count(record?.speed),
      downloadedSize: downloaded,
      currentUpdateMode: getProgressUpdateMode(state),
    });
  };

  // --- native events ------------------------------------------------------------------------

  // Check events count only while this page checks: one that arrives after the check has
  // answered must not take a running download back to "checking".
  App.onFileCheckProgress = function onFileCheckProgress(payload) {
    if (!payload || App.state.currentUpdateMode !== 'file_check') return;
    App.setState({
      currentUpdateMode: 'file_check',
      currentProgress: Math.min(100, count(payload.progress)),
    });
    App.updateCheckingProgress(payload.current_count, payload.total_files);
  };

  App.onFileCheckCompleted = function onFileCheckCompleted(payload) {
    if (App.state.currentUpdateMode !== 'file_check') return;
    const toUpdate = count(payload?.files_to_update);
    App.setState({isUpdateAvailable: toUpdate > 0});
    if (toUpdate === 0) {
      App.hideCheckingState();
      App.handleCompletion();
    }
  };

  App.onDownloadProgress = function onDownloadProgress(payload) {
    if (!payload || typeof payload !== 'object') return;
    const downloaded = count(payload.downloaded_bytes);
    const total = Math.max(count(App.state.totalSize), count(payload.total_bytes));
    const thisRun = Math.max(0, downloaded - count(payload.base_downloaded));
    const elapsed = count(payload.elapsed_time);
    App.setState({
      currentProgress: total > 0 ? Math.min(100, (downloaded / total) * 100) : 0,
      currentSpeed: elapsed > 0 ? thisRun / elapsed : 0,
      downloadedSize: downloaded,
    });
  };

  App.onDownloadVerifying = function onDownloadVerifying(payload) {
    const label = getVerifyingLabel(payload, App.t);
    if (label !== null) App.queueDownloadLabel(label);
    const notice = getFileIssueNotice(payload);
    if (notice) App.showUpdateNotification('warning', notice.title, notice.subtitle);
  };

  App.onDownloadError = function onDownloadError(payload) {
    const details = payload && typeof payload === 'object' ? payload : {};
    const message =
      typeof details.message === 'string' && details.message !== ''
        ? details.message
        : App.t('UPDATE_ERROR_MESSAGE');
    if (isPartialDownloadError(details)) {
      const name = shortFileName(details.file);
      App.showUpdateNotification('warning', name ? `Failed: ${name}` : 'Download warning', message);
      return;
    }
    App.setState({
      updateError: true,
      currentUpdateMode: 'paused',
      isUpdateAvailable: true,
      isPauseRequested: false,
      isDownloading: false,
    });
    App.showErrorState(message);
    App.updateLaunchGameButton(true);
  };

  App.onDownloadCancelled = async function onDownloadCancelled() {
    if (shouldIgnoreDownloadCancelled(App.state)) return;
    // A check is running: this cancel ends the run that was stopped to make way for it.
    if (App.state.currentUpdateMode === 'file_check') return;
    const mine = run;
    let bytes = App.state.downloadedSize;
    try {
      const answer = await native.invoke('get_downloaded_bytes');
      if (typeof answer === 'number' && Number.isFinite(answer)) bytes = answer;
    } catch (error) {
      logFailure('Reading the downloaded bytes', NO_TEXT)(error);
    }
    if (!isCurrent(mine)) return;
    App.setState({
      currentUpdateMode: 'paused',
      isUpdateAvailable: true,
      isPauseRequested: false,
      isDownloading: false,
      downloadedSize: bytes,
      downloadedBytesOffset: bytes,
    });
    App.updateLaunchGameButton(true);
  };

  App.onDownloadComplete = function onDownloadComplete() {
    if (App.state.updateError) return;
    App.handleCompletion();
  };

  App.handleCompletion = function handleCompletion() {
    if (App.state.updateError) return;
    App.setState({downloadedSize: App.state.totalSize, currentProgress: 100});
    // The whole bar at once, before the completion's hold.
    App.updateUI();
    later(COMPLETION_HOLD_MS, () => {
      if (App.state.updateError) return;
      App.setState({
        isDownloadComplete: true,
        currentUpdateMode: 'complete',
        isUpdateAvailable: false,
        isDownloading: false,
        updateError: false,
      });
      App.updateLaunchGameButton(false);
      later(READY_AFTER_COMPLETION_MS, () => {
        if (App.state.updateError) return;
        App.setState({currentUpdateMode: 'ready'});
        App.showReadyState();
      });
    });
  };

  // --- pause and resume ---------------------------------------------------------------------

  async function pause() {
    App.setState({isPauseRequested: true, currentUpdateMode: 'paused'});
    App.updateLaunchGameButton(true);
    try {
      await native.invoke('cancel_downloads');
    } catch (error) {
      // The native download goes on; the page stays paused and a resume attaches to it.
      logFailure('Pausing', NO_TEXT)(error);
      App.setState({isPauseRequested: false});
    }
  }

  // Answers once the user may pause again (the new download has started, or nothing will).
  async function resume(releaseToggle) {
    const mine = newRun();
    App.setState({currentUpdateMode: 'file_check', isCheckingForUpdates: true});
    App.showCheckingState(0, 0);
    // The paused run answers first: a new one started before would be refused, and a late
    // cancel of the old run must not reach the new one.
    await downloadSettled;
    if (!isCurrent(mine)) return;
    App.setState({isDownloading: false});
    const previousTotal = App.state.totalSize;
    const previousDownloaded = App.state.downloadedSize;
    let files;
    try {
      files = await filesToUpdate();
    } catch (error) {
      logFailure('The check before resuming', NO_TEXT)(error);
      if (isCurrent(mine)) App.setState({currentUpdateMode: 'paused', isCheckingForUpdates: false});
      return;
    }
    App.setState({isCheckingForUpdates: false});
    if (!isCurrent(mine)) return;
    if (files.length === 0) {
      App.hideCheckingState();
      App.handleCompletion();
      return;
    }
    const snapshot = calculateResumeSnapshot(previousTotal, previousDownloaded, files);
    App.setState({
      currentUpdateMode: 'download',
      isUpdateAvailable: true,
      downloadStartTime: Date.now(),
      totalSize: snapshot.newTotalSize,
      downloadedSize: snapshot.clampedDownloaded,
      downloadedBytesOffset: snapshot.clampedDownloaded,
      isPauseRequested: false,
    });
    releaseToggle();
    await App.runPatchSystem(files);
  }

  App.togglePauseResume = async function togglePauseResume() {
    if (App.state.isTogglingPauseResume) return;
    App.setState({isTogglingPauseResume: true});
    let released = false;
    const releaseToggle = () => {
      if (released) return;
      released = true;
      App.setState({isTogglingPauseResume: false});
    };
    try {
      const mode = App.state.currentUpdateMode;
      if (mode === 'download' || mode === 'complete') {
        await pause();
      } else if (mode === 'paused' && App.state.updateError) {
        // After a failed download the button starts over with a fresh check.
        releaseToggle();
        await App.revalidateAndUpdateGame();
      } else if (mode === 'paused') {
        await resume(releaseToggle);
      }
    } finally {
      releaseToggle();
    }
  };

  // --- entry points -------------------------------------------------------------------------

  // The check after start-up (isLogin false) and after each sign-in (isLogin true), once each.
  App.initializeAndCheckUpdates = async function initializeAndCheckUpdates(isLogin) {
    const performed = isLogin ? 'updateCheckPerformedOnLogin' : 'updateCheckPerformedOnRefresh';
    if (App.state[performed]) {
      App.hideCheckingState();
      return;
    }
    try {
      await App.ensureHomeShown();
      if (App.checkFirstLaunch()) {
        // The welcome dialog comes first; the check follows once a game folder is saved.
        App.showFirstLaunchModal();
        return;
      }
      await App.checkForUpdates();
      App.setState({[performed]: true});
    } catch (error) {
      logFailure('The update check', NO_TEXT)(error);
      App.setState({currentUpdateMode: 'error', updateError: true, isCheckingForUpdates: false});
      App.hideCheckingState();
    }
  };

  // Check & Repair Files.
  App.revalidateAndUpdateGame = function revalidateAndUpdateGame() {
    if (App.state.isCheckingForUpdates || App.state.isDownloading) return Promise.resolve();
    return App.checkForUpdates();
  };

  // A new game folder: stop what runs for the old one and check the new one.
  App.handleGamePathChange = async function handleGamePathChange() {
    const mine = newRun();
    try {
      await native.invoke('cancel_downloads');
    } catch (error) {
      logFailure('Stopping the download for the old folder', NO_TEXT)(error);
    }
    App.setState(getPathChangeResetState());
    App.updateLaunchGameButton(true);
    App.showCheckingState(0, 0);
    const connected = await App.checkServerConnection();
    if (!isCurrent(mine)) return;
    if (!connected) {
      App.hideCheckingState();
      App.updateLaunchGameButton(false);
      return;
    }
    // The old folder's check and download end first; then the new folder's check starts.
    await Promise.all([downloadSettled, checkSettled]);
    if (isCurrent(mine)) App.checkForUpdates();
  };
}
