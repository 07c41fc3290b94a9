// The state record and the home page's status area with its LAUNCH button: setState and the
// redraw from App.state (the one place that draws the status area, after utils/statusView.js),
// the five panels (sign-in required, ready, checking, downloading or paused, error), the
// pause/resume button and the LAUNCH rule.

import {getActiveAccount, getActiveAccountId, isAccountInGame} from './accountManager.js';
import {byId} from './dom.js';
import {t} from './i18n.js';
import {App} from './page.js';
import {showUpdateNotification} from './toast.js';
import {formatSize, formatSpeed} from './utils/download.js';
import {barMoves, barSteps, isDownloadWanted, statusView} from './utils/statusView.js';
import {getStatusKey, shouldDisableLaunch} from './utils/updateState.js';

// The element of each panel of the view rule ("none" shows no panel).
const PANEL_IDS = {
  'login-required': 'status-login-required',
  ready: 'status-ready',
  checking: 'status-checking',
  downloading: 'status-downloading',
  error: 'status-error',
  none: null,
};
const PANELS = Object.values(PANEL_IDS).filter((id) => id !== null);

// The status text is left to whoever wrote it last in these modes.
const MODES_KEEPING_STATUS_TEXT = new Set(['download', 'paused', 'file_check', 'complete']);

function count(value) {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

// Writes only what changed: the redraw runs for every progress event.
function setText(element, text) {
  if (element && element.textContent !== text) element.textContent = text;
}

// Merges `fields` into the state record and asks for one redraw per animation frame: however
// many changes a frame brings (progress events, answers, timers), the page draws once.
let redrawPending = false;
export function setState(fields) {
  App.state = {...App.state, ...fields};
  if (redrawPending) return;
  redrawPending = true;
  requestAnimationFrame(() => {
    redrawPending = false;
    updateUI();
  });
}

// The face the download panel was last drawn with ("downloading", "paused" or null), so a
// redraw applies a face only when it changes and leaves a verification label alone.
let drawnFace = null;
// LAUNCH's face as last drawn (true: checking), so a redraw leaves its text alone until the
// face changes or an operation asks for the face again.
let drawnLaunchFace = null;
// A verification step's label, drawn with the next frame; a new face of the download panel
// replaces it.
let pendingLabel = null;

// A translated text that the next language change translates again.
function setKey(element, key) {
  if (!element) return;
  element.dataset.translate = key;
  setText(element, t(key));
}

// A text of its own (numbers, file names, server texts): never re-translated.
function setOwnText(element, text) {
  if (!element) return;
  delete element.dataset.translate;
  setText(element, text);
}

function showPanel(id) {
  for (const panel of PANELS) byId(panel)?.classList.toggle('active', panel === id);
}

function showPauseButton(button) {
  const element = byId('btn-pause-resume');
  if (!element) return;
  element.classList.toggle('active', button !== 'hidden');
  if (button === 'hidden') return;
  const resumeIcon = button === 'resume';
  element.querySelector('.icon-pause')?.classList.toggle('hidden', resumeIcon);
  element.querySelector('.icon-resume')?.classList.toggle('hidden', !resumeIcon);
  element.setAttribute('aria-label', resumeIcon ? 'Resume' : 'Pause');
}

// The LAUNCH button's face: the spinner and CHECKING while files are checked, else the play
// icon and LAUNCH.
function showLaunchFace(checking) {
  const button = byId('launch-game-btn');
  if (!button || drawnLaunchFace === checking) return;
  drawnLaunchFace = checking;
  button.querySelector('.launch-play')?.classList.toggle('hidden', checking);
  button.querySelector('.launch-spinner')?.classList.toggle('hidden', !checking);
  button.classList.toggle('checking', checking);
  setKey(byId('launch-btn-text'), checking ? 'CHECKING_BTN' : 'LAUNCH_GAME');
}

// The bar moves to each change over 300 ms (its CSS transition), a short move in steps of a few
// pixels, the first with the texts of the same redraw (utils/statusView.js), and a move of a
// few pixels at once, with them; a width that would show on the same pixel is not written, so a
// repeated value or a move under a pixel starts no transition.
function setBar(id, percent) {
  const bar = byId(id);
  if (!bar) return;
  const shown = Math.min(100, Math.max(0, percent));
  const from = Number.parseFloat(bar.style.width) || 0;
  const trackPx = bar.parentElement.clientWidth;
  if (!barMoves(from, shown, trackPx * window.devicePixelRatio)) return;
  const steps = barSteps(from, shown, trackPx);
  // A move in one step is drawn at once, with the texts, and runs no transition: one would draw
  // the same, but keep the page's animation clock ticking in every frame of its 300 ms.
  bar.style.transitionProperty = steps === 1 ? 'none' : '';
  bar.style.transitionTimingFunction = steps > 1 ? `steps(${steps}, jump-start)` : '';
  bar.style.width = `${shown}%`;
}

function drawCheckingProgress({checked, total}) {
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
}

// The download panel's face: downloading (pause icon, speed) or paused.
function drawDownloadFace(paused) {
  const face = paused ? 'paused' : 'downloading';
  if (drawnFace === face) return;
  drawnFace = face;
  pendingLabel = null;
  byId('status-downloading')?.classList.toggle('paused', paused);
  setKey(byId('dl-status-label'), paused ? 'PAUSED' : 'DOWNLOADING_FILES');
}

export function activeAccountInGame() {
  const active = getActiveAccount();
  return active !== null && isAccountInGame(active.userNo);
}

// LAUNCH by the account: off without an active account, off with the ready line saying so
// while its game runs, else as the update flow says.
export function updateLaunchButtonState() {
  if (getActiveAccountId() === null) {
    updateLaunchGameButton(true);
  } else if (activeAccountInGame()) {
    setStatusKey('IN_GAME');
    updateUI();
    updateLaunchGameButton(true);
  } else {
    updateLaunchGameButton();
  }
}

// Signed out: always disabled. Signed in: disabled while the update flow says so.
export function updateLaunchGameButton(disabled = false) {
  const button = byId('launch-game-btn');
  if (!button) return;
  const {currentUpdateMode, updateError, isAuthenticated} = App.state;
  const off = !isAuthenticated || shouldDisableLaunch({disabled, currentUpdateMode, updateError});
  button.disabled = off;
  button.classList.toggle('disabled', off);
}

// The operations below only set the status area's state and redraw at once, so a face the
// flow asks for is on screen before its next step.
function showFace(fields) {
  drawnLaunchFace = null;
  setState(fields);
  updateUI();
}

export function updateCheckingProgress(checked, total) {
  setState({checkProgress: {checked, total}});
}

export function showCheckingState(checked, total) {
  showFace({statusFace: 'checking', checkProgress: {checked, total}});
  updateLaunchGameButton(true);
}

// Back to the resting state: ready when signed in, else sign-in required.
export function hideCheckingState() {
  showFace({statusFace: 'resting'});
  updateLaunchGameButton(!App.state.isAuthenticated);
}

export function initializeStatusUI() {
  hideCheckingState();
}

export function showDownloadingState() {
  // A new download starts with the panel's own label, whatever a verification said before.
  drawnFace = null;
  showFace({statusFace: 'downloading'});
  updateLaunchGameButton(true);
}

export function showReadyState() {
  showFace({statusFace: 'resting'});
  updateLaunchGameButton(!(App.state.isAuthenticated && getActiveAccountId() !== null));
}

export function showErrorState(message) {
  showFace({statusFace: 'error'});
  if (message) showUpdateNotification('error', 'Update Error', message, true);
  updateLaunchGameButton(true);
}

// Follows a sign-in or sign-out. While files are checked or downloaded, or a failure is
// shown, only LAUNCH follows; otherwise the resting state does too.
export function updateHeaderAuthState(isLoggedIn) {
  const {panel} = statusView(App.state);
  if (panel === 'checking' || panel === 'downloading' || panel === 'error') {
    if (!isLoggedIn) updateLaunchGameButton(true);
    return;
  }
  showFace({statusFace: 'resting'});
  updateLaunchGameButton(!isLoggedIn);
}

// A verification step's label, drawn with the next frame; a later face of the download
// display (downloading, paused) replaces it.
export function queueDownloadLabel(text) {
  pendingLabel = text;
  setState({});
}

// Draws the status area from App.state; setState asks for it at most once per frame.
export function updateUI() {
  if (!byId('home-status-area')) return;
  const state = App.state;
  const mode = state.currentUpdateMode;
  const view = statusView(state);

  const inGame = activeAccountInGame();
  showPanel(PANEL_IDS[view.panel]);
  // An account in game gets LAUNCH's own face, also while files are checked.
  showLaunchFace(view.panel === 'checking' && !inGame);
  if (view.panel === 'checking') drawCheckingProgress(state.checkProgress);
  if (view.panel === 'downloading') {
    drawDownloadFace(view.paused);
  } else {
    drawnFace = null;
  }
  if (view.panel === 'error') setOwnText(byId('status-error-text'), 'Error');

  // A launch writes its own text; a ready window whose account plays says so.
  if (!MODES_KEEPING_STATUS_TEXT.has(mode) && !state.isGameLaunching) {
    const key = getStatusKey(state);
    setKey(byId('status-string'), key === 'READY_TO_PLAY' && inGame ? 'IN_GAME' : key);
  }

  setOwnText(byId('downloaded-size'), formatSize(state.downloadedSize));
  setOwnText(byId('total-size'), formatSize(state.totalSize));

  showPauseButton(view.pauseButton);
  if (isDownloadWanted(state)) {
    const progress = Math.min(
      100,
      state.totalSize > 0
        ? (state.downloadedSize / state.totalSize) * 100
        : count(state.currentProgress),
    );
    setBar('progress-percentage-div', progress);
    setOwnText(byId('progress-percentage'), `${Math.round(progress)}%`);
  }
  if (pendingLabel !== null) setOwnText(byId('dl-status-label'), pendingLabel);
  pendingLabel = null;

  setOwnText(byId('download-speed'), view.speedShown ? formatSpeed(state.currentSpeed) : '');
  byId('progress-percentage')?.classList.toggle('hidden', !view.percentShown);
  byId('download-speed')?.classList.toggle('hidden', !view.speedShown);
}

// The ready line's text; the last writer wins (redraw, game status, launch, translations).
export function setStatusKey(key) {
  setKey(byId('status-string'), key);
}
