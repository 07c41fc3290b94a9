// The update flow: check the game files, download what differs, follow the native download's
// events through verification to completion, pause and resume. The native side may answer and
// send events in any order relative to each other; the guards in App.state and the run counter
// below keep every step applied to the run it belongs to.

import {t} from './i18n.js';
import {checkServerConnection} from './loading.js';
import * as native from './native.js';
import {logFailure} from './native.js';
import {App} from './page.js';
import {
  hideCheckingState,
  queueDownloadLabel,
  setState,
  showCheckingState,
  showDownloadingState,
  showErrorState,
  showReadyState,
  updateCheckingProgress,
  updateLaunchGameButton,
  updateUI,
} from './status.js';
import {showUpdateNotification} from './toast.js';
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
export const NO_TEXT = '';

function count(value) {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

// The native side takes whole, non-negative byte counts only.
function wholeBytes(value) {
  return Math.max(0, Math.floor(count(value)));
}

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

// `hashAll` has every file read whatever the native file cache says of it (Check & Repair); the
// other checks let the cache vouch for a file whose length and time it knows.
async function filesToUpdate({hashAll = false} = {}) {
  const files = await native.invoke('get_files_to_update', hashAll ? {hashAll: true} : {});
  if (!Array.isArray(files)) throw 'The file check answered something other than a list';
  return files;
}

export function resetState() {
  setState(getResetState());
}

// --- check ---------------------------------------------------------------------------------------

async function check(options) {
  const mine = newRun();
  resetState();
  setState({isCheckingForUpdates: true, currentUpdateMode: 'file_check'});
  updateLaunchGameButton(true);
  showCheckingState(0, 0);
  try {
    // A download this page started before (a failed one, say) has answered first.
    await downloadSettled;
    if (!isCurrent(mine)) return;
    const files = await filesToUpdate(options);
    // A newer run (a new game folder, say) has taken over: this folder's answer is stale.
    if (!isCurrent(mine)) return;
    if (files.length === 0) {
      setState({isUpdateAvailable: false, currentUpdateMode: 'complete'});
      hideCheckingState();
      updateLaunchGameButton(false);
      later(NO_UPDATE_READY_DELAY_MS, () => setState({currentUpdateMode: 'ready'}));
    } else {
      setState({
        isUpdateAvailable: true,
        currentUpdateMode: 'complete',
        totalSize: calculateTotalSize(files),
      });
      setState({currentUpdateMode: 'download'});
      await runPatchSystem(files);
    }
  } catch (error) {
    logFailure('The file check', NO_TEXT)(error);
    if (!isCurrent(mine)) return;
    resetState();
    hideCheckingState();
    updateLaunchGameButton(false);
  } finally {
    setState({isCheckingForUpdates: false});
  }
}

// `options.hashAll`: see filesToUpdate.
export function checkForUpdates(options = {}) {
  if (App.state.isCheckingForUpdates) return Promise.resolve();
  checkSettled = check(options);
  return checkSettled;
}

// --- download ------------------------------------------------------------------------------------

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
    handleDownloadProgress({downloaded, total: App.state.totalSize, speed});
    previous = {bytes: downloaded, at};
  }
}

async function download(files, mine) {
  let attached = false;
  try {
    if (files.length === 0) return;
    showDownloadingState();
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
      setState({
        currentUpdateMode: 'download',
        isUpdateAvailable: true,
        updateError: false,
        isPauseRequested: false,
      });
      showDownloadingState();
      return;
    }
    logFailure('The download', NO_TEXT)(error);
    // The run's own failure event usually came first and shows the failure already.
    const alreadyShown = App.state.updateError;
    setState({updateError: true, currentUpdateMode: 'error', isUpdateAvailable: true});
    if (!alreadyShown) showErrorState(text || t('UPDATE_ERROR_MESSAGE'));
  } finally {
    if (!attached) {
      setState({isDownloading: false});
      if (isCurrent(mine)) updateLaunchGameButton(App.state.currentUpdateMode === 'paused');
    }
  }
}

export function runPatchSystem(filesToUpdate) {
  if (App.state.isDownloading) return Promise.resolve();
  setState({isDownloading: true});
  updateLaunchGameButton(true);
  const files = Array.isArray(filesToUpdate) ? filesToUpdate : [];
  downloadSettled = download(files, run);
  return downloadSettled;
}

// One progress record: bytes of this run so far, the run's total and a speed to fall back on.
export function handleDownloadProgress(record) {
  const state = App.state;
  const recordTotal = count(record?.total);
  const totalSize = state.totalSize > 0 ? state.totalSize : recordTotal;
  const downloaded = count(record?.downloaded) + count(state.downloadedBytesOffset);
  const total = Math.max(totalSize, recordTotal);
  const now = Date.now();
  const startedAt = state.downloadStartTime ?? now;
  const seconds = (now - startedAt) / 1000;
  setState({
    totalSize,
    downloadStartTime: startedAt,
    currentProgress: total > 0 ? Math.min(100, (downloaded / total) * 100) : 0,
    currentSpeed: seconds > 0 ? count(record?.downloaded) / seconds : count(record?.speed),
    downloadedSize: downloaded,
    currentUpdateMode: getProgressUpdateMode(state),
  });
}

// --- native events -------------------------------------------------------------------------------

// Check events count only while this page checks: one that arrives after the check has
// answered must not take a running download back to "checking".
export function onFileCheckProgress(payload) {
  if (!payload || App.state.currentUpdateMode !== 'file_check') return;
  setState({
    currentUpdateMode: 'file_check',
    currentProgress: Math.min(100, count(payload.progress)),
  });
  updateCheckingProgress(payload.current_count, payload.total_files);
}

export function onFileCheckCompleted(payload) {
  if (App.state.currentUpdateMode !== 'file_check') return;
  const toUpdate = count(payload?.files_to_update);
  setState({isUpdateAvailable: toUpdate > 0});
  if (toUpdate === 0) {
    hideCheckingState();
    handleCompletion();
  }
}

export function onDownloadProgress(payload) {
  if (!payload || typeof payload !== 'object') return;
  const downloaded = count(payload.downloaded_bytes);
  const total = Math.max(count(App.state.totalSize), count(payload.total_bytes));
  const thisRun = Math.max(0, downloaded - count(payload.base_downloaded));
  const elapsed = count(payload.elapsed_time);
  setState({
    currentProgress: total > 0 ? Math.min(100, (downloaded / total) * 100) : 0,
    currentSpeed: elapsed > 0 ? thisRun / elapsed : 0,
    downloadedSize: downloaded,
  });
}

export function onDownloadVerifying(payload) {
  const label = getVerifyingLabel(payload, t);
  if (label !== null) queueDownloadLabel(label);
  const notice = getFileIssueNotice(payload);
  if (notice) showUpdateNotification('warning', notice.title, notice.subtitle);
}

export function onDownloadError(payload) {
  const details = payload && typeof payload === 'object' ? payload : {};
  const message =
    typeof details.message === 'string' && details.message !== ''
      ? details.message
      : t('UPDATE_ERROR_MESSAGE');
  if (isPartialDownloadError(details)) {
    const name = shortFileName(details.file);
    showUpdateNotification('warning', name ? `Failed: ${name}` : 'Download warning', message);
    return;
  }
  setState({
    updateError: true,
    currentUpdateMode: 'paused',
    isUpdateAvailable: true,
    isPauseRequested: false,
    isDownloading: false,
  });
  showErrorState(message);
  updateLaunchGameButton(true);
}

export async function onDownloadCancelled() {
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
  setState({
    currentUpdateMode: 'paused',
    isUpdateAvailable: true,
    isPauseRequested: false,
    isDownloading: false,
    downloadedSize: bytes,
    downloadedBytesOffset: bytes,
  });
  updateLaunchGameButton(true);
}

export function onDownloadComplete() {
  if (App.state.updateError) return;
  handleCompletion();
}

export function handleCompletion() {
  if (App.state.updateError) return;
  setState({downloadedSize: App.state.totalSize, currentProgress: 100});
  // The whole bar at once, before the completion's hold.
  updateUI();
  later(COMPLETION_HOLD_MS, () => {
    if (App.state.updateError) return;
    setState({
      isDownloadComplete: true,
      currentUpdateMode: 'complete',
      isUpdateAvailable: false,
      isDownloading: false,
      updateError: false,
    });
    updateLaunchGameButton(false);
    later(READY_AFTER_COMPLETION_MS, () => {
      if (App.state.updateError) return;
      setState({currentUpdateMode: 'ready'});
      showReadyState();
    });
  });
}

// --- pause and resume ----------------------------------------------------------------------------

async function pause() {
  setState({isPauseRequested: true, currentUpdateMode: 'paused'});
  updateLaunchGameButton(true);
  try {
    await native.invoke('cancel_downloads');
  } catch (error) {
    // The native download goes on; the page stays paused and a resume attaches to it.
    logFailure('Pausing', NO_TEXT)(error);
    setState({isPauseRequested: false});
  }
}

// Answers once the user may pause again (the new download has started, or nothing will).
async function resume(releaseToggle) {
  const mine = newRun();
  setState({currentUpdateMode: 'file_check', isCheckingForUpdates: true});
  showCheckingState(0, 0);
  // The paused run answers first: a new one started before would be refused, and a late
  // cancel of the old run must not reach the new one.
  await downloadSettled;
  if (!isCurrent(mine)) return;
  setState({isDownloading: false});
  const previousTotal = App.state.totalSize;
  const previousDownloaded = App.state.downloadedSize;
  let files;
  try {
    files = await filesToUpdate();
  } catch (error) {
    logFailure('The check before resuming', NO_TEXT)(error);
    if (isCurrent(mine)) setState({currentUpdateMode: 'paused', isCheckingForUpdates: false});
    return;
  }
  setState({isCheckingForUpdates: false});
  if (!isCurrent(mine)) return;
  if (files.length === 0) {
    hideCheckingState();
    handleCompletion();
    return;
  }
  const snapshot = calculateResumeSnapshot(previousTotal, previousDownloaded, files);
  setState({
    currentUpdateMode: 'download',
    isUpdateAvailable: true,
    downloadStartTime: Date.now(),
    totalSize: snapshot.newTotalSize,
    downloadedSize: snapshot.clampedDownloaded,
    downloadedBytesOffset: snapshot.clampedDownloaded,
    isPauseRequested: false,
  });
  releaseToggle();
  await runPatchSystem(files);
}

export async function togglePauseResume() {
  if (App.state.isTogglingPauseResume) return;
  setState({isTogglingPauseResume: true});
  let released = false;
  const releaseToggle = () => {
    if (released) return;
    released = true;
    setState({isTogglingPauseResume: false});
  };
  try {
    const mode = App.state.currentUpdateMode;
    if (mode === 'download' || mode === 'complete') {
      await pause();
    } else if (mode === 'paused' && App.state.updateError) {
      // After a failed download the button starts over with a fresh check.
      releaseToggle();
      await checkWhenIdle();
    } else if (mode === 'paused') {
      await resume(releaseToggle);
    }
  } finally {
    releaseToggle();
  }
}

// --- entry points --------------------------------------------------------------------------------

function checkWhenIdle(options) {
  if (App.state.isCheckingForUpdates || App.state.isDownloading) return Promise.resolve();
  return checkForUpdates(options);
}

// Check & Repair Files: every file is read, so bytes changed under the length and time the
// cache knows are found and fetched again.
export function revalidateAndUpdateGame() {
  return checkWhenIdle({hashAll: true});
}

// A new game folder: stop what runs for the old one and check the new one.
export async function handleGamePathChange() {
  const mine = newRun();
  try {
    await native.invoke('cancel_downloads');
  } catch (error) {
    logFailure('Stopping the download for the old folder', NO_TEXT)(error);
  }
  setState(getPathChangeResetState());
  updateLaunchGameButton(true);
  showCheckingState(0, 0);
  const connected = await checkServerConnection();
  if (!isCurrent(mine)) return;
  if (!connected) {
    hideCheckingState();
    updateLaunchGameButton(false);
    return;
  }
  // The old folder's check and download end first; then the new folder's check starts.
  await Promise.all([downloadSettled, checkSettled]);
  if (isCurrent(mine)) checkForUpdates();
}
