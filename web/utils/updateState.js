// The page's state record as it starts, and the rules that turn it into what the status area
// and the LAUNCH button show. Pure functions: no page, no bridge, no clock.

export const INITIAL_STATE = Object.freeze({
  // Update flow
  currentUpdateMode: null, // null, "file_check", "download", "paused", "complete", "ready", "error"
  isUpdateAvailable: false,
  isDownloadComplete: false,
  isCheckingForUpdates: false,
  isDownloading: false,
  isTogglingPauseResume: false,
  isPauseRequested: false,
  updateError: false,
  downloadedSize: 0,
  totalSize: 0,
  downloadedBytesOffset: 0,
  currentProgress: 0,
  currentSpeed: 0,
  downloadStartTime: null,
  updateCheckPerformedOnLogin: false,
  updateCheckPerformedOnRefresh: false,
  // What the status area shows (utils/statusView.js): the face the flow asked for last and the
  // running check's counts.
  statusFace: 'resting',
  checkProgress: Object.freeze({checked: 0, total: 0}),
  // Accounts, launch and first start
  isAuthenticated: false,
  isLoggingOut: false,
  isGameLaunching: false,
  isGameRunning: false,
  isFirstLaunch: true,
  // File-list generation
  isGeneratingHashFile: false,
  hashFileProgress: 0,
  currentProcessingFile: '',
  processedFiles: 0,
  totalFiles: 0,
});

// What a new check or download starts from; the sign-in, launch and first-start fields, the
// running check and the check-performed marks are not the download's to reset.
const RESET_FIELDS = [
  'isUpdateAvailable',
  'isDownloadComplete',
  'downloadStartTime',
  'currentUpdateMode',
  'currentProgress',
  'downloadedSize',
  'downloadedBytesOffset',
  'totalSize',
  'currentSpeed',
  'isPauseRequested',
  'updateError',
  'isTogglingPauseResume',
  'isDownloading',
  'isLoggingOut',
  'isGameRunning',
  'isGeneratingHashFile',
  'hashFileProgress',
  'currentProcessingFile',
  'processedFiles',
  'totalFiles',
];

const DOWNLOAD_FIELDS = [
  'isUpdateAvailable',
  'isDownloadComplete',
  'isDownloading',
  'isPauseRequested',
  'updateError',
  'downloadedSize',
  'totalSize',
  'downloadedBytesOffset',
  'currentProgress',
  'currentSpeed',
  'downloadStartTime',
];

function initialValuesOf(fields) {
  return Object.fromEntries(fields.map((field) => [field, INITIAL_STATE[field]]));
}

// The fields `App.resetState()` puts back.
export function getResetState() {
  return initialValuesOf(RESET_FIELDS);
}

// A new game folder: nothing of the old folder's download counts, and a check comes next.
export function getPathChangeResetState() {
  return {...initialValuesOf(DOWNLOAD_FIELDS), currentUpdateMode: 'file_check'};
}

const LAUNCH_BLOCKING_MODES = new Set(['download', 'paused', 'error']);

export function shouldDisableLaunch({disabled, currentUpdateMode, updateError}) {
  return Boolean(disabled) || Boolean(updateError) || LAUNCH_BLOCKING_MODES.has(currentUpdateMode);
}

const SETTLED_MODES = new Set(['ready', 'complete', 'paused', 'error']);

// The mode a progress record leaves behind: a settled mode stays, anything else is downloading.
export function getProgressUpdateMode({currentUpdateMode, isDownloadComplete, isUpdateAvailable}) {
  if (
    SETTLED_MODES.has(currentUpdateMode) ||
    isDownloadComplete === true ||
    isUpdateAvailable === false
  ) {
    return currentUpdateMode;
  }
  return 'download';
}

// One file failed while the rest of the batch goes on.
export function isPartialDownloadError(payload) {
  return Boolean(payload) && Boolean(payload.is_partial);
}

// After a failed download the run's own cancel is not a pause, unless the user asked for one.
export function shouldIgnoreDownloadCancelled({updateError, isPauseRequested}) {
  return Boolean(updateError) && !isPauseRequested;
}

function isBlank(text) {
  return text.trim() === '';
}

// An object without a usable toString (a null prototype, a throwing one) has no string form.
function stringForm(value) {
  try {
    return String(value);
  } catch {
    return '';
  }
}

// The fallback most places name for a failure that has no text of its own.
export const UNKNOWN_ERROR = 'Unknown error';

// The text of a failure: the value itself when it is a non-blank text, else its non-blank
// `message`, else its non-blank string form, else `fallback`. The page's one rule for every
// failure it shows or inspects.
export function getUpdateErrorMessage(error, fallback) {
  if (typeof error === 'string' && !isBlank(error)) return error;
  if (error && typeof error.message === 'string' && !isBlank(error.message)) return error.message;
  if (error !== undefined && error !== null) {
    const text = stringForm(error);
    if (!isBlank(text)) return text;
  }
  return fallback;
}

// The translation key of the ready line's text.
export function getStatusKey(state) {
  if (state.updateError) return 'UPDATE_ERROR_MESSAGE';
  if (state.isDownloadComplete || !state.isUpdateAvailable) return 'READY_TO_PLAY';
  if (state.currentUpdateMode === 'file_check') return 'VERIFYING_FILES';
  return 'DOWNLOADING_FILES';
}
