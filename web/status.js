// The home page's status area and its LAUNCH button: the five states (sign-in required, ready,
// checking, downloading or paused, error), the pause/resume button, the redraw from App.state
// and the LAUNCH rule. Other parts of the page reach these through the operations installed on
// App.

import {getActiveAccount, getActiveAccountId, isAccountInGame} from './accountManager.js';
import {formatSize, formatSpeed} from './utils/download.js';
import {getStatusKey, shouldDisableLaunch} from './utils/updateState.js';

const STATES = [
  'status-login-required',
  'status-ready',
  'status-checking',
  'status-downloading',
  'status-error',
];

// Texts the status area shows should it draw before the page object can translate.
const FALLBACK_TEXTS = {
  CHECKING_BTN: 'CHECKING',
  LAUNCH_GAME: 'LAUNCH',
  DOWNLOADING_FILES: 'Downloading...',
  PAUSED: 'Paused',
  INITIALIZING: 'Initializing...',
  FILES: 'files',
};

// Progress bars ease a step of at least this many percent over 300 ms; smaller steps are drawn
// at once.
const SMALLEST_EASED_STEP_PERCENT = 2;

// The status text is left to whoever wrote it last in these modes.
const MODES_KEEPING_STATUS_TEXT = new Set(['download', 'paused', 'file_check', 'complete']);

function byId(id) { return document.getElementById(id); }

function hasAuthKey() {
  try {
    return Boolean(localStorage.getItem('authKey'));
  } catch {
    return false;
  }
}

function count(value) { return typeof value === 'number' && Number.isFinite(value) ? value : 0; }

// Writes only what changed: the redraw runs for every progress event.
function setText(element, text) {
  if (element && element.textContent !== text) element.textContent = text;
}

export function installStatusArea(App) {
  // Which face the download display shows ("downloading", "paused" or null when hidden), so a
  // redraw applies a face only when it changes and leaves a verification label alone.
  let downloadFace = null;
  // What the native side reported since the last frame: a check sends an event per file and the
  // verification one per step, and the page draws the latest of them once per frame.
  let pendingCheck = null;
  let pendingLabel = null;

  function getTranslation(key) {
    if (typeof App.t === 'function') return App.t(key);
    return Object.hasOwn(FALLBACK_TEXTS, key) ? FALLBACK_TEXTS[key] : key;
  }

  // A translated text that the next language change translates again.
  function setKey(element, key) {
    if (!element) return;
    element.dataset.translate = key;
    setText(element, getTranslation(key));
  }

  // A text of its own (numbers, file names, server texts): never re-translated.
  function setOwnText(element, text) {
    if (!element) return;
    delete element.dataset.translate;
    setText(element, text);
  }

  function showOnly(id) {
    for (const state of STATES) byId(state)?.classList.toggle('active', state === id);
    if (id !== 'status-downloading') downloadFace = null;
  }

  function isShown(id) { return byId(id)?.classList.contains('active') ?? false; }

  function showPauseButton(shown, resumeIcon) {
    const button = byId('btn-pause-resume');
    if (!button) return;
    button.classList.toggle('active', shown);
    if (resumeIcon !== undefined) {
      button.querySelector('.icon-pause')?.classList.toggle('hidden', resumeIcon);
      button.querySelector('.icon-resume')?.classList.toggle('hidden', !resumeIcon);
      button.setAttribute('aria-label', resumeIcon ? 'Resume' : 'Pause');
    }
  }

  // The LAUNCH button's face: the spinner and CHECKING while files are checked, else the play
  // icon and LAUNCH.
  function showLaunchFace(checking) {
    const button = byId('launch-game-btn');
    if (!button) return;
    button.querySelector('.launch-play')?.classList.toggle('hidden', checking);
    button.querySelector('.launch-spinner')?.classList.toggle('hidden', !checking);
    button.classList.toggle('checking', checking);
    setKey(byId('launch-btn-text'), checking ? 'CHECKING_BTN' : 'LAUNCH_GAME');
  }

  // A step too small to see eased (a download moves the bar a pixel or two with each progress
  // event) is drawn at once: easing it would redraw the window for 300 ms after every event.
  // Larger steps (a resume, the completion) still ease.
  function setBar(id, percent) {
    const bar = byId(id);
    if (!bar) return;
    const value = Math.min(100, Math.max(0, percent));
    const width = `${value}%`;
    if (bar.style.width === width) return;
    const step = Math.abs(value - (parseFloat(bar.style.width) || 0));
    bar.style.transition = step < SMALLEST_EASED_STEP_PERCENT ? 'none' : '';
    bar.style.width = width;
  }

  // Signed out: always disabled. Signed in: disabled while the update flow says so.
  App.updateLaunchGameButton = function updateLaunchGameButton(disabled = false) {
    const button = byId('launch-game-btn');
    if (!button) return;
    const {currentUpdateMode, updateError, isAuthenticated} = App.state;
    const off = !isAuthenticated || shouldDisableLaunch({disabled, currentUpdateMode, updateError});
    button.disabled = off;
    button.classList.toggle('disabled', off);
  };

  App.updateCheckingProgress = function updateCheckingProgress(checked, total) {
    const done = count(checked);
    const all = count(total);
    const percent = all > 0 ? Math.round((done / all) * 100) : 0;
    if (all === 0) {
      setOwnText(byId('check-files'), 'Initializing...');
      setOwnText(byId('check-percent'), '');
    } else {
      setOwnText(byId('check-files'), `${done.toLocaleString()} / ${all.toLocaleString()} files`);
      setOwnText(byId('check-percent'), `${percent}%`);
    }
    setBar('check-progress-bar', percent);
  };

  App.showCheckingState = function showCheckingState(checked, total) {
    pendingCheck = null;
    showOnly('status-checking');
    showLaunchFace(true);
    App.updateLaunchGameButton(true);
    showPauseButton(false);
    App.updateCheckingProgress(checked, total);
  };

  // Back to the resting state: ready when signed in, else sign-in required.
  App.hideCheckingState = function hideCheckingState() {
    const signedIn = hasAuthKey();
    showOnly(signedIn ? 'status-ready' : 'status-login-required');
    showLaunchFace(false);
    App.updateLaunchGameButton(!signedIn);
  };

  App.initializeStatusUI = function initializeStatusUI() { App.hideCheckingState(); };

  App.showDownloadingState = function showDownloadingState() {
    pendingLabel = null;
    showOnly('status-downloading');
    byId('status-downloading')?.classList.remove('paused');
    downloadFace = 'downloading';
    showPauseButton(true, false);
    setKey(byId('dl-status-label'), 'DOWNLOADING_FILES');
    byId('download-speed')?.classList.remove('hidden');
    showLaunchFace(false);
    App.updateLaunchGameButton(true);
  };

  App.showPausedState = function showPausedState() {
    pendingLabel = null;
    byId('status-downloading')?.classList.add('paused');
    downloadFace = 'paused';
    setKey(byId('dl-status-label'), 'PAUSED');
    showPauseButton(true, true);
    byId('download-speed')?.classList.add('hidden');
  };

  App.showReadyState = function showReadyState() {
    const signedIn = hasAuthKey();
    showOnly(signedIn ? 'status-ready' : 'status-login-required');
    showPauseButton(false);
    showLaunchFace(false);
    App.updateLaunchGameButton(!(signedIn && getActiveAccountId() !== null));
  };

  App.showErrorState = function showErrorState(message) {
    showOnly('status-error');
    setOwnText(byId('status-error-text'), 'Error');
    if (message) App.showUpdateNotification('error', 'Update Error', message, true);
    showLaunchFace(false);
    App.updateLaunchGameButton(true);
  };

  // Follows a sign-in or sign-out. While files are checked or downloaded, or a failure is
  // shown, only LAUNCH follows; otherwise the resting state does too.
  App.updateHeaderAuthState = function updateHeaderAuthState(isLoggedIn) {
    if (isShown('status-checking') || isShown('status-downloading') || isShown('status-error')) {
      if (!isLoggedIn) App.updateLaunchGameButton(true);
      return;
    }
    showOnly(isLoggedIn ? 'status-ready' : 'status-login-required');
    App.updateLaunchGameButton(!isLoggedIn);
  };

  // A check event's counts, drawn with the next frame while the check is still shown.
  App.queueCheckingProgress = function queueCheckingProgress(checked, total) {
    pendingCheck = {checked, total};
    App.setState({});
  };

  // A verification step's label, drawn with the next frame; a later face of the download
  // display (downloading, paused) replaces it.
  App.queueDownloadLabel = function queueDownloadLabel(text) {
    pendingLabel = text;
    App.setState({});
  };

  // Draws the status area from App.state; App.setState asks for it at most once per frame.
  App.updateUI = function updateUI() {
    if (!byId('home-status-area')) return;
    const state = App.state;
    const mode = state.currentUpdateMode;

    if (pendingCheck !== null && mode === 'file_check') {
      App.showCheckingState(pendingCheck.checked, pendingCheck.total);
    }
    pendingCheck = null;

    // A launch writes its own text; a ready window whose account plays says so.
    if (!MODES_KEEPING_STATUS_TEXT.has(mode) && !state.isGameLaunching) {
      const key = getStatusKey(state);
      const active = getActiveAccount();
      const inGame = active !== null && isAccountInGame(active.userNo);
      setKey(byId('status-string'), key === 'READY_TO_PLAY' && inGame ? 'IN_GAME' : key);
    }

    setOwnText(byId('downloaded-size'), formatSize(state.downloadedSize));
    setOwnText(byId('total-size'), formatSize(state.totalSize));

    const progress = Math.min(
        100,
        state.isUpdateAvailable && state.totalSize > 0 ?
            (state.downloadedSize / state.totalSize) * 100 :
            count(state.currentProgress));
    const wanted = state.isUpdateAvailable && (mode === 'download' || mode === 'paused');
    if (mode !== 'file_check') {
      if (!wanted) {
        byId('status-downloading')?.classList.remove('active');
        downloadFace = null;
      } else if (state.updateError) {
        // A failed download keeps its error state; the button beside it offers a new start.
      } else if (mode === 'paused') {
        if (downloadFace !== 'paused') {
          showOnly('status-downloading');
          App.showPausedState();
        }
      } else if (downloadFace !== 'downloading') {
        App.showDownloadingState();
      }
    }
    showPauseButton(wanted && mode !== 'file_check', wanted ? mode === 'paused' : undefined);
    if (wanted) {
      setBar('progress-percentage-div', progress);
      setOwnText(byId('progress-percentage'), `${Math.round(progress)}%`);
    }
    if (pendingLabel !== null) setOwnText(byId('dl-status-label'), pendingLabel);
    pendingLabel = null;

    setOwnText(byId('download-speed'), mode === 'download' ? formatSpeed(state.currentSpeed) : '');

    byId('progress-percentage')
        ?.classList.toggle(
            'hidden', !(state.isUpdateAvailable && mode !== 'ready' && !state.updateError));
    byId('download-speed')?.classList.toggle('hidden', mode !== 'download');
  };

  // Completion shows the whole bar at once, before the redraw catches up.
  App.drawDownloadBarFull = function drawDownloadBarFull() {
    setBar('progress-percentage-div', 100);
    setOwnText(byId('progress-percentage'), '100%');
  };

  // The ready line's text; the last writer wins (redraw, game status, launch, translations).
  App.setStatusKey = function setStatusKey(key) { setKey(byId('status-string'), key); };

  App.getTranslation = getTranslation;
}
