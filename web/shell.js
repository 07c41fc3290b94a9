// The window shell every screen shares: the window buttons and dragging, what the web view
// itself would otherwise do, and the wiring of the header's language choice and of the loading
// dialog's buttons.

import {byId} from './dom.js';
import {changeLanguage, syncLanguageDropdown} from './language.js';
import {checkServerConnection} from './loading.js';
import * as native from './native.js';
import {logFailure} from './native.js';
import {App} from './page.js';
import {initializeAndCheckUpdates} from './updateCheck.js';

// A press on one of these never starts a window drag: it belongs to a control.
const NOT_DRAGGABLE = [
  'button',
  'a',
  'input',
  'select',
  'textarea',
  '.nav-btn',
  '.control-btn',
  '.region-btn',
  '.login-btn',
  '.register-btn',
  '.menu-item',
  '.region-option',
  '.promo-card',
  '.news-item',
  '.news-label',
  '.account-manager',
  '.account-dropdown-item',
  '.account-btn',
  '.account-add-btn',
  '.account-register-btn',
  '.account-delete-btn',
  '.launch-section',
  '.launch-column',
  '#home-player-badge',
].join(', ');

// Empty surfaces that move the window, besides anything marked as a drag region.
const DRAG_SURFACES = [
  '[data-drag-region]',
  '#home-page',
  '#home-bg-container',
  '#home-main',
  '#home-info-section',
  '.info-content',
  '#home-news-bar',
  '#home-footer',
  '.header',
].join(', ');

export function appQuit() {
  return native.appWindow.close().catch(logFailure('Closing the window'));
}

async function refreshServerConnection() {
  const connected = await checkServerConnection();
  if (connected && App.state.isAuthenticated) {
    await initializeAndCheckUpdates(false);
  }
}

function wireLoadingDialog() {
  byId('loading-refresh').addEventListener('click', () => {
    refreshServerConnection().catch(logFailure('Refresh'));
  });
  byId('loading-exit').addEventListener('click', () => appQuit());
}

function wireWindowButtons() {
  byId('app-minimize').addEventListener('click', () => {
    native.appWindow.minimize().catch(logFailure('Minimising the window'));
  });
  byId('app-close').addEventListener('click', () => appQuit());
}

// The left button only: a right or middle press must not move the window.
function startDragOnEmptySurface(event) {
  if (event.button !== 0 || !(event.target instanceof Element)) return;
  const target = event.target;
  if (target.closest(NOT_DRAGGABLE) || !target.closest(DRAG_SURFACES)) return;
  native.appWindow.startDragging().catch(logFailure('Dragging the window'));
}

// A double click on the title bar maximises or restores the window, as a native one would.
function toggleMaximizeOnTitleBar(event) {
  if (event.button !== 0 || !(event.target instanceof Element)) return;
  const target = event.target;
  if (target.closest(NOT_DRAGGABLE) || !target.closest('[data-drag-region]')) return;
  native.appWindow.toggleMaximize().catch(logFailure('Maximising the window'));
}

function wireWindowDragging() {
  document.addEventListener('mousedown', startDragOnEmptySurface);
  document.addEventListener('dblclick', toggleMaximizeOnTitleBar);
}

// The web view's own menu and text selection do not belong in a launcher window.
export function suppressBrowserBehaviour() {
  document.addEventListener('contextmenu', (event) => event.preventDefault());
  document.documentElement.classList.add('no-select');
}

// Wiring of the shell that start-up does in its place among the other steps.
export function wireShell() {
  wireWindowButtons();
  wireWindowDragging();
  byId('language-selector').addEventListener('change', (event) => {
    const code = event.target.value;
    if (code !== App.currentLanguage) changeLanguage(code).finally(syncLanguageDropdown);
  });
  wireLoadingDialog();
}
