// The settings menu behind the header's cog, the game-folder dialog and the first-launch mark.

import {logout} from './accounts.js';
import {byId} from './dom.js';
import {t} from './i18n.js';
import {checkServerConnection} from './loading.js';
import * as native from './native.js';
import {logFailure} from './native.js';
import {App} from './page.js';
import {hideCheckingState, setState} from './status.js';
import {showUpdateNotification} from './toast.js';
import {handleGamePathChange, revalidateAndUpdateGame} from './updateFlow.js';
import {getUpdateErrorMessage, UNKNOWN_ERROR} from './utils/updateState.js';

// The settings file the game folder is read from; its absence has a text of its own.
const CONFIG_FILE_MARK = 'src/kavo_config.ini';
const MENU_FADE_MS = 300;
const FOLDER_PICKER_TITLE = 'Select Game Directory';
// An example of a game folder in the form of this system's paths.
const FOLDER_EXAMPLE = /Linux/i.test(navigator.userAgent)
  ? '/home/player/Games/KAVO Velmor'
  : 'C:\\Games\\KAVO Velmor';

// The folder the game-folder dialog showed when it opened, restored by Cancel.
let shownGamePath = '';
let menuHideTimer = null;

// First launch unless a first game folder was saved.
export function checkFirstLaunch() {
  let mark = null;
  try {
    mark = localStorage.getItem('isFirstLaunch');
  } catch {
    // unreadable storage: as on a first launch
  }
  const isFirstLaunch = mark !== 'false';
  setState({isFirstLaunch});
  return isFirstLaunch;
}

export async function loadGamePath() {
  try {
    // Only its failure shows: the dialog asks the native side for the folder when it opens.
    await native.invoke('get_game_path_from_config');
  } catch (error) {
    const text = getUpdateErrorMessage(error, UNKNOWN_ERROR);
    const message = text.toLowerCase().includes(CONFIG_FILE_MARK)
      ? t('CONFIG_INI_MISSING')
      : `${t('GAME_PATH_LOAD_ERROR')} ${text}`;
    await native.dialog
      .message(message, {title: t('ERROR'), kind: 'error'})
      .catch(logFailure('The game folder error dialog'));
  }
}

// --- the settings menu ---------------------------------------------------------------------------

function setMenuOpen(open) {
  const menu = byId('settings-dropdown-wrapper');
  if (!menu) return;
  byId('settings-button')?.setAttribute('aria-expanded', String(open));
  clearTimeout(menuHideTimer);
  menuHideTimer = null;
  if (open) {
    menu.classList.remove('hidden');
    // The closed pose is laid out first, so the slide and fade run from it.
    void menu.offsetWidth;
    menu.classList.add('open');
  } else if (!menu.classList.contains('hidden')) {
    menu.classList.remove('open');
    menuHideTimer = setTimeout(() => menu.classList.add('hidden'), MENU_FADE_MS);
  }
}

function isMenuOpen() {
  return byId('settings-dropdown-wrapper')?.classList.contains('open');
}

async function checkLauncherUpdate() {
  showUpdateNotification('checking', 'Checking for updates...', 'Please wait...');
  let version = 'unknown';
  try {
    version = String(await native.appInfo.getVersion());
  } catch (error) {
    logFailure('Reading the launcher version')(error);
  }
  const updater = native.updater();
  if (!updater) {
    showUpdateNotification('upToDate', `Launcher v${version}`, 'Updater not available');
    return;
  }
  if (typeof updater.check !== 'function') {
    showUpdateNotification('upToDate', `Launcher v${version}`, 'Update check not available');
    return;
  }
  try {
    const update = await updater.check();
    if (update) {
      const offered =
        typeof update.version === 'string' && update.version ? update.version : 'new version';
      showUpdateNotification(
        'upToDate',
        `Update available: ${offered}`,
        `Current version: ${version}`,
      );
    } else {
      showUpdateNotification(
        'upToDate',
        `Launcher is up to date (v${version})`,
        'No updates available',
      );
    }
  } catch (error) {
    showUpdateNotification(
      'error',
      'Update check failed',
      getUpdateErrorMessage(error, UNKNOWN_ERROR),
    );
  }
}

export function initSettingsMenu() {
  const button = byId('settings-button');
  const menu = byId('settings-dropdown-wrapper');
  if (!button || !menu) return;
  button.addEventListener('click', (event) => {
    event.stopPropagation();
    setMenuOpen(!isMenuOpen());
  });
  document.addEventListener('click', (event) => {
    if (!menu.contains(event.target)) setMenuOpen(false);
  });
  const items = {
    'menu-check-launcher-update': () => checkLauncherUpdate(),
    'menu-check-repair-files': () => revalidateAndUpdateGame(),
    'menu-game-directory': () => openGameDirectoryDialog(),
    'logout-link': () => logout(),
  };
  for (const [id, action] of Object.entries(items)) {
    byId(id)?.addEventListener('click', () => {
      setMenuOpen(false);
      Promise.resolve().then(action).catch(logFailure(id));
    });
  }
  wireGameDirectoryDialog();
}

// --- the game folder -----------------------------------------------------------------------------

function folderField() {
  return byId('game-directory-input');
}

export async function openGameDirectoryDialog() {
  let path = '';
  try {
    const answer = await native.invoke('get_game_path_from_config');
    path = typeof answer === 'string' ? answer : '';
  } catch (error) {
    logFailure('Reading the game folder')(error);
  }
  shownGamePath = path;
  folderField().value = path;
  byId('game-directory-dialog').classList.remove('hidden');
}

function closeGameDirectoryDialog() {
  byId('game-directory-dialog').classList.add('hidden');
}

function cancelGameDirectoryDialog() {
  folderField().value = shownGamePath;
  closeGameDirectoryDialog();
}

async function browseForGameFolder() {
  try {
    const chosen = await native.dialog.open({
      directory: true,
      multiple: false,
      title: FOLDER_PICKER_TITLE,
    });
    if (typeof chosen === 'string' && chosen) folderField().value = chosen;
  } catch (error) {
    logFailure('The folder picker')(error);
  }
}

export async function saveGamePath(path) {
  try {
    await native.invoke('save_game_path_to_config', {path});
  } catch (error) {
    showUpdateNotification(
      'error',
      t('GAME_PATH_SAVE_ERROR'),
      getUpdateErrorMessage(error, UNKNOWN_ERROR),
    );
    hideCheckingState();
    throw error;
  }
  if (App.state.isFirstLaunch) {
    completeFirstLaunch().catch(logFailure('Completing the first launch'));
    showUpdateNotification('success', t('GAME_PATH_SET_FIRST_LAUNCH'), path);
  } else {
    showUpdateNotification('success', t('GAME_PATH_UPDATED'), path);
    handleGamePathChange().catch(logFailure('Checking the new game folder'));
  }
}

let saving = false;
async function saveFromDialog() {
  const path = folderField().value.trim();
  if (!path) {
    showUpdateNotification('error', 'Invalid path', 'Please enter a valid game directory');
    return;
  }
  if (saving) return;
  saving = true;
  try {
    // Saving shows its own toast, for success and for failure alike.
    await saveGamePath(path);
    shownGamePath = path;
    closeGameDirectoryDialog();
  } catch (error) {
    logFailure('Saving the game folder')(error);
  } finally {
    saving = false;
  }
}

function wireGameDirectoryDialog() {
  const dialog = byId('game-directory-dialog');
  if (!dialog) return;
  folderField().placeholder = FOLDER_EXAMPLE;
  byId('game-directory-browse').addEventListener('click', browseForGameFolder);
  byId('game-directory-cancel').addEventListener('click', cancelGameDirectoryDialog);
  byId('game-directory-save').addEventListener('click', saveFromDialog);
  dialog.addEventListener('click', (event) => {
    if (event.target === dialog) cancelGameDirectoryDialog();
  });
}

// --- the first launch ----------------------------------------------------------------------------

// What follows the first launch: the start-up check (updateCheck.js). That module sits above
// this one (it shows the welcome, which opens this module's folder dialog), so app.js hands it
// in when the page starts.
let startUpCheck = () => Promise.resolve();

export function setStartUpCheck(check) {
  startUpCheck = check;
}

export async function completeFirstLaunch() {
  localStorage.setItem('isFirstLaunch', 'false');
  setState({isFirstLaunch: false});
  if (await checkServerConnection()) await startUpCheck();
}
