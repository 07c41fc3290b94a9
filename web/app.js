// The page object `App`: its state record and the shell every screen shares (header, language
// drop-down, toast, loading dialog, window buttons and dragging, translations). Start-up, the
// status area, the update flow, the accounts, the launch and the settings add their operations
// to `App` from their own modules.

import {installAccounts} from './accounts.js';
import {installHashFile} from './hashFile.js';
import {installHomeContent} from './homeContent.js';
import {installLaunch} from './launch.js';
import * as native from './native.js';
import {logFailure} from './native.js';
import {applyServiceLinks, localizeForumLink} from './serviceLinks.js';
import {installSettings} from './settings.js';
import {installStartUp} from './startup.js';
import {installStatusArea} from './status.js';
import {installUpdateFlow} from './updateFlow.js';
import {LANGUAGES} from './utils/languages.js';
import {INITIAL_STATE} from './utils/updateState.js';

export const TOAST_AUTO_HIDE_MS = 4000;
const DEFAULT_TOAST_TITLE = 'Checking...';

// The toast's icon per state; any other state keeps the icon it showed before.
const TOAST_ICONS = {
  checking: 'checking',
  upToDate: 'success',
  success: 'success',
  error: 'error',
  warning: 'warning',
};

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

function byId(id) {
  return document.getElementById(id);
}

// ---------------------------------------------------------------------------------------------
// The page object

const App = {
  translations: {},
  currentLanguage: 'GER',
  languages: LANGUAGES,
  state: {...INITIAL_STATE},
  subscriptions: [],
  Router: null,
  isDebug: undefined,
};

// Merges `fields` into the state record and asks for one redraw per animation frame: however
// many changes a frame brings (progress events, answers, timers), the page draws once.
let redrawPending = false;
App.setState = function setState(fields) {
  App.state = {...App.state, ...fields};
  if (redrawPending) return;
  redrawPending = true;
  requestAnimationFrame(() => {
    redrawPending = false;
    App.updateUI();
  });
};

App.appQuit = function appQuit() {
  return native.appWindow.close().catch(logFailure('Closing the window'));
};

// Addresses the page opens itself go to the system browser, forum addresses in the reader's
// language.
App.openExternal = function openExternal(url) {
  return native.openExternal(localizeForumLink(url, App.currentLanguage));
};

// ---------------------------------------------------------------------------------------------
// Translations

App.t = function t(key, ...args) {
  const table = App.translations?.[App.currentLanguage];
  const text =
    table && Object.hasOwn(table, key) && typeof table[key] === 'string' ? table[key] : key;
  return text.replace(/\{(\d+)\}/g, (_, index) => {
    const value = args[Number(index)];
    return value === undefined || value === null ? '' : String(value);
  });
};

App.loadTranslations = async function loadTranslations() {
  try {
    const response = await fetch('translations.json');
    if (!response.ok) throw new Error('HTTP error! status: ' + response.status);
    const parsed = await response.json();
    if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) {
      throw new Error('translations.json is not an object');
    }
    App.translations = parsed;
  } catch (error) {
    logFailure('Loading the translations')(error);
    App.translations = {};
  }
};

App.updateAllTranslations = function updateAllTranslations() {
  for (const element of document.querySelectorAll('[data-translate]')) {
    element.textContent = App.t(element.dataset.translate);
  }
  for (const element of document.querySelectorAll('[data-translate-placeholder]')) {
    element.placeholder = App.t(element.dataset.translatePlaceholder);
  }
};

// ---------------------------------------------------------------------------------------------
// Header language drop-down

function languageParts() {
  return {
    dropdown: byId('language-dropdown'),
    button: byId('language-button'),
    flag: byId('language-flag'),
    name: byId('language-name'),
    select: byId('language-selector'),
    list: byId('language-list'),
    options: [...document.querySelectorAll('#language-list .region-option')],
  };
}

function setLanguageListOpen(open) {
  const {button, list} = languageParts();
  list.classList.toggle('hidden', !open);
  button.setAttribute('aria-expanded', String(open));
}

// Marks the option of `code` and shows its flag and name in the button.
function showLanguage(code) {
  const {flag, name, options} = languageParts();
  for (const option of options) {
    const chosen = option.dataset.lang === code;
    option.classList.toggle('active', chosen);
    option.setAttribute('aria-selected', String(chosen));
    if (chosen) {
      flag.replaceChildren(option.querySelector('.flag').cloneNode(true));
      name.textContent = option.querySelector('.region-name').textContent;
    }
  }
}

function syncLanguageDropdown() {
  const {select} = languageParts();
  select.value = App.currentLanguage;
  showLanguage(App.currentLanguage);
}
App.syncLanguageDropdown = syncLanguageDropdown;

function wireLanguageDropdown() {
  const {dropdown, button, select, list, options} = languageParts();
  button.addEventListener('click', (event) => {
    event.stopPropagation();
    setLanguageListOpen(list.classList.contains('hidden'));
  });
  document.addEventListener('click', (event) => {
    if (!dropdown.contains(event.target)) setLanguageListOpen(false);
  });
  for (const option of options) {
    option.addEventListener('click', () => {
      showLanguage(option.dataset.lang);
      select.value = option.dataset.lang;
      setLanguageListOpen(false);
      select.dispatchEvent(new Event('change'));
    });
  }
}

App.updateLanguageSelector = async function updateLanguageSelector() {
  try {
    const code = await native.invoke('get_language_from_config');
    if (typeof code !== 'string' || !Object.hasOwn(App.languages, code)) {
      throw new Error(`unknown language ${JSON.stringify(code)}`);
    }
    App.currentLanguage = code;
  } catch (error) {
    logFailure('Reading the language')(error);
    App.currentLanguage = 'EUR';
  }
  syncLanguageDropdown();
  await App.loadTranslations();
  App.updateAllTranslations();
};

App.changeLanguage = async function changeLanguage(code) {
  if (code === App.currentLanguage) return;
  App.currentLanguage = code;
  try {
    await native.invoke('save_language_to_config', {language: code});
  } catch (error) {
    logFailure('Saving the language')(error);
    return;
  }
  await App.loadTranslations();
  App.updateAllTranslations();
  App.updateUI();
  try {
    App.setState({isGameRunning: (await native.invoke('get_game_status')) === true});
  } catch (error) {
    logFailure('Reading the game status')(error);
  }
};

// ---------------------------------------------------------------------------------------------
// Toast

let toastTimer = null;

export function hideUpdateNotification() {
  clearTimeout(toastTimer);
  toastTimer = null;
  byId('update-toast').classList.remove('show');
}

export function showUpdateNotification(state, title, subtitle, persistent = false) {
  clearTimeout(toastTimer);
  toastTimer = null;
  const toast = byId('update-toast');
  byId('toast-title').textContent = title || DEFAULT_TOAST_TITLE;
  byId('toast-subtitle').textContent = subtitle || '';
  if (Object.hasOwn(TOAST_ICONS, state)) toast.dataset.icon = TOAST_ICONS[state];
  byId('toast-close').classList.toggle('hidden', !persistent);
  toast.classList.add('show');
  if (!persistent && state !== 'checking') {
    toastTimer = setTimeout(hideUpdateNotification, TOAST_AUTO_HIDE_MS);
  }
}

App.showUpdateNotification = showUpdateNotification;
App.hideUpdateNotification = hideUpdateNotification;

// ---------------------------------------------------------------------------------------------
// Loading dialog and the file-server check

function loadingParts() {
  return {
    modal: byId('loading-modal'),
    message: byId('loading-message'),
    error: byId('loading-error'),
    actions: byId('loading-actions'),
  };
}

App.showLoadingModal = function showLoadingModal(message) {
  const parts = loadingParts();
  if (message !== undefined) {
    // A given message replaces the initial translated one for good.
    parts.message.removeAttribute('data-translate');
    parts.message.textContent = message;
  }
  parts.error.textContent = '';
  parts.error.classList.add('hidden');
  parts.actions.classList.add('hidden');
  parts.modal.classList.remove('failed');
  parts.modal.classList.remove('hidden');
};

App.hideLoadingModal = function hideLoadingModal() {
  loadingParts().modal.classList.add('hidden');
};

App.showLoadingError = function showLoadingError(text) {
  const parts = loadingParts();
  parts.error.textContent = text;
  parts.error.classList.remove('hidden');
  parts.actions.classList.remove('hidden');
  // Nothing runs any more: the spinner gives way to the error.
  parts.modal.classList.add('failed');
};

// Whether the file server answers. A rejection keeps the dialog open with Refresh and EXIT.
App.checkServerConnection = async function checkServerConnection() {
  App.showLoadingModal(App.t('CHECKING_SERVER_CONNECTION'));
  try {
    const connected = await native.invoke('check_server_connection');
    App.hideLoadingModal();
    return connected === true;
  } catch (error) {
    logFailure('The server connection check')(error);
    App.showLoadingError(App.t('SERVER_CONNECTION_ERROR'));
    return false;
  }
};

async function refreshServerConnection() {
  const connected = await App.checkServerConnection();
  if (connected && App.state.isAuthenticated) {
    await App.initializeAndCheckUpdates(false);
  }
}

function wireLoadingDialog() {
  byId('loading-refresh').addEventListener('click', () => {
    refreshServerConnection().catch(logFailure('Refresh'));
  });
  byId('loading-exit').addEventListener('click', () => App.appQuit());
}

// ---------------------------------------------------------------------------------------------
// Window buttons and dragging

function wireWindowButtons() {
  byId('app-minimize').addEventListener('click', () => {
    native.appWindow.minimize().catch(logFailure('Minimising the window'));
  });
  byId('app-close').addEventListener('click', () => App.appQuit());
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
function suppressBrowserBehaviour() {
  document.addEventListener('contextmenu', (event) => event.preventDefault());
  document.documentElement.classList.add('no-select');
}

// Wiring of the shell that start-up does in its place among the other steps.
App.wireShell = function wireShell() {
  wireWindowButtons();
  wireWindowDragging();
  byId('language-selector').addEventListener('change', (event) => {
    const code = event.target.value;
    if (code !== App.currentLanguage) App.changeLanguage(code).finally(syncLanguageDropdown);
  });
  wireLoadingDialog();
};

App.suppressBrowserBehaviour = suppressBrowserBehaviour;

// ---------------------------------------------------------------------------------------------
// Module start: wire what needs no native answer, then start up once the window has loaded.

installStatusArea(App);
installUpdateFlow(App);
installAccounts(App);
installLaunch(App);
installSettings(App);
installHomeContent(App);
installHashFile(App);
installStartUp(App);

applyServiceLinks(document);
wireLanguageDropdown();
App.Router = window.createRouter(App);
window.App = App;

function whenDocumentReady(step) {
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', step);
  } else {
    step();
  }
}

whenDocumentReady(() => {
  byId('toast-close').addEventListener('click', hideUpdateNotification);
  App.checkDeepLink();
});
window.addEventListener('focus', () => App.checkDeepLink());
if (document.readyState === 'complete') {
  App.init();
} else {
  window.addEventListener('load', () => App.init());
}

export default App;
