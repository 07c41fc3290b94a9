// The settings menu behind the header's cog, the game-folder dialog, the first-launch mark and
// the welcome dialog that greets a first start.

import * as native from './native.js';
import {logFailure} from './native.js';
import {getUpdateErrorMessage, UNKNOWN_ERROR} from './utils/updateState.js';

// The settings file the game folder is read from; its absence has a text of its own.
const CONFIG_FILE_MARK = 'src/kavo_config.ini';
const MENU_FADE_MS = 300;
const WELCOME_FADE_IN_MS = 300;
const WELCOME_CONTENT_IN_MS = 400;
const WELCOME_CONTENT_DELAY_MS = 50;
const WELCOME_CONTENT_OUT_MS = 200;
const WELCOME_FADE_OUT_MS = 250;
const WELCOME_FADE_OUT_DELAY_MS = 50;
const FOLDER_PICKER_TITLE = 'Select Game Directory';
// An example of a game folder in the form of this system's paths.
const FOLDER_EXAMPLE = /Linux/i.test(navigator.userAgent)
  ? '/home/player/Games/KAVO Velmor'
  : 'C:\\Games\\KAVO Velmor';

function byId(id) {
  return document.getElementById(id);
}

export function installSettings(App) {
  // The folder the game-folder dialog showed when it opened, restored by Cancel.
  let shownGamePath = '';
  let welcomeShown = false;
  let menuHideTimer = null;

  // First launch unless a first game folder was saved.
  App.checkFirstLaunch = function checkFirstLaunch() {
    let mark = null;
    try {
      mark = localStorage.getItem('isFirstLaunch');
    } catch {
      // unreadable storage: as on a first launch
    }
    const isFirstLaunch = mark !== 'false';
    App.setState({isFirstLaunch});
    return isFirstLaunch;
  };

  App.loadGamePath = async function loadGamePath() {
    try {
      // Only its failure shows: the dialog asks the native side for the folder when it opens.
      await native.invoke('get_game_path_from_config');
    } catch (error) {
      const text = getUpdateErrorMessage(error, UNKNOWN_ERROR);
      const message = text.toLowerCase().includes(CONFIG_FILE_MARK)
        ? App.t('CONFIG_INI_MISSING')
        : `${App.t('GAME_PATH_LOAD_ERROR')} ${text}`;
      await native.dialog
        .message(message, {title: App.t('ERROR'), kind: 'error'})
        .catch(logFailure('The game folder error dialog'));
    }
  };

  // --- the settings menu -----------------------------------------------------------------------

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

  App.checkLauncherUpdate = async function checkLauncherUpdate() {
    App.showUpdateNotification('checking', 'Checking for updates...', 'Please wait...');
    let version = 'unknown';
    try {
      version = String(await native.appInfo.getVersion());
    } catch (error) {
      logFailure('Reading the launcher version')(error);
    }
    const updater = native.updater();
    if (!updater) {
      App.showUpdateNotification('upToDate', `Launcher v${version}`, 'Updater not available');
      return;
    }
    if (typeof updater.check !== 'function') {
      App.showUpdateNotification('upToDate', `Launcher v${version}`, 'Update check not available');
      return;
    }
    try {
      const update = await updater.check();
      if (update) {
        const offered =
          typeof update.version === 'string' && update.version ? update.version : 'new version';
        App.showUpdateNotification(
          'upToDate',
          `Update available: ${offered}`,
          `Current version: ${version}`,
        );
      } else {
        App.showUpdateNotification(
          'upToDate',
          `Launcher is up to date (v${version})`,
          'No updates available',
        );
      }
    } catch (error) {
      App.showUpdateNotification(
        'error',
        'Update check failed',
        getUpdateErrorMessage(error, UNKNOWN_ERROR),
      );
    }
  };

  App.initSettingsMenu = function initSettingsMenu() {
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
      'menu-check-launcher-update': () => App.checkLauncherUpdate(),
      'menu-check-repair-files': () => App.revalidateAndUpdateGame(),
      'menu-game-directory': () => App.openGameDirectoryDialog(),
      'logout-link': () => App.logout(),
    };
    for (const [id, action] of Object.entries(items)) {
      byId(id)?.addEventListener('click', () => {
        setMenuOpen(false);
        Promise.resolve().then(action).catch(logFailure(id));
      });
    }
    wireGameDirectoryDialog();
  };

  // --- the game folder -------------------------------------------------------------------------

  function folderField() {
    return byId('game-directory-input');
  }

  App.openGameDirectoryDialog = async function openGameDirectoryDialog() {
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
  };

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

  App.saveGamePath = async function saveGamePath(path) {
    try {
      await native.invoke('save_game_path_to_config', {path});
    } catch (error) {
      App.showUpdateNotification(
        'error',
        App.t('GAME_PATH_SAVE_ERROR'),
        getUpdateErrorMessage(error, UNKNOWN_ERROR),
      );
      App.hideCheckingState();
      throw error;
    }
    if (App.state.isFirstLaunch) {
      App.completeFirstLaunch().catch(logFailure('Completing the first launch'));
      App.showUpdateNotification('success', App.t('GAME_PATH_SET_FIRST_LAUNCH'), path);
    } else {
      App.showUpdateNotification('success', App.t('GAME_PATH_UPDATED'), path);
      App.handleGamePathChange().catch(logFailure('Checking the new game folder'));
    }
  };

  let saving = false;
  async function saveFromDialog() {
    const path = folderField().value.trim();
    if (!path) {
      App.showUpdateNotification('error', 'Invalid path', 'Please enter a valid game directory');
      return;
    }
    if (saving) return;
    saving = true;
    try {
      // Saving shows its own toast, for success and for failure alike.
      await App.saveGamePath(path);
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

  // --- the first launch ------------------------------------------------------------------------

  App.completeFirstLaunch = async function completeFirstLaunch() {
    localStorage.setItem('isFirstLaunch', 'false');
    App.setState({isFirstLaunch: false});
    if (await App.checkServerConnection()) await App.initializeAndCheckUpdates(false);
  };

  function flagOf(code) {
    const flag = document.querySelector(`#language-list .region-option[data-lang="${code}"] .flag`);
    return flag ? flag.cloneNode(true) : document.createElement('span');
  }

  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function languageChoice(code) {
    const choice = element('span', 'welcome-language-choice');
    choice.append(flagOf(code), element('span', 'welcome-language-name', App.languages[code]));
    return choice;
  }

  function buildWelcome() {
    const dialog = element('div', 'modal welcome-modal');
    dialog.id = 'first-launch-modal';
    dialog.setAttribute('role', 'dialog');
    dialog.setAttribute('aria-modal', 'true');
    const box = element('div', 'welcome-box');
    const shield = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
    shield.setAttribute('viewBox', '0 0 100 100');
    shield.setAttribute('class', 'welcome-shield');
    const path = document.createElementNS('http://www.w3.org/2000/svg', 'path');
    path.setAttribute('d', 'M50 6 L88 20 V48 C88 72 71 87 50 96 C29 87 12 72 12 48 V20 Z');
    path.setAttribute('fill', 'none');
    path.setAttribute('stroke', 'currentColor');
    path.setAttribute('stroke-width', '7');
    path.setAttribute('stroke-linejoin', 'round');
    shield.append(path);
    const title = element('h2', 'welcome-title');
    const message = element('p', 'welcome-message');
    const label = element('label', 'welcome-label');
    const picker = element('div', 'welcome-language');
    const current = element('button', 'welcome-language-btn');
    current.type = 'button';
    const list = element('div', 'welcome-language-list hidden');
    list.setAttribute('role', 'listbox');
    for (const code of Object.keys(App.languages)) {
      const option = element('button', 'welcome-language-option');
      option.type = 'button';
      option.dataset.lang = code;
      option.setAttribute('role', 'option');
      option.append(languageChoice(code));
      list.append(option);
    }
    picker.append(current, list);
    const next = element('button', 'btn btn-primary welcome-continue');
    next.type = 'button';
    box.append(shield, title, message, label, picker, next);
    dialog.append(box);
    return {dialog, box, title, message, label, current, list, next};
  }

  function showChosen(parts, code) {
    parts.current.replaceChildren(languageChoice(code));
    for (const option of parts.list.children) {
      option.classList.toggle('active', option.dataset.lang === code);
      option.setAttribute('aria-selected', String(option.dataset.lang === code));
    }
  }

  function translateWelcome(parts) {
    parts.title.textContent = App.t('WELCOME_TO_LAUNCHER');
    parts.message.textContent = App.t('FIRST_LAUNCH_MESSAGE');
    parts.label.textContent = App.t('CHOOSE_DEFAULT_LANGUAGE');
    parts.next.textContent = App.t('SET_GAME_PATH');
  }

  async function closeWelcome(parts) {
    const content = parts.box.animate(
      [
        {opacity: 1, transform: 'scale(1)'},
        {opacity: 0, transform: 'scale(0.95)'},
      ],
      {duration: WELCOME_CONTENT_OUT_MS, easing: 'ease-in', fill: 'forwards'},
    );
    const backdrop = parts.dialog.animate([{opacity: 1}, {opacity: 0}], {
      duration: WELCOME_FADE_OUT_MS,
      delay: WELCOME_FADE_OUT_DELAY_MS,
      fill: 'forwards',
    });
    await Promise.allSettled([content.finished, backdrop.finished]);
    parts.dialog.remove();
  }

  // Shown at most once per start: a sign-in during the first start asks for it again, and one
  // greeting is enough.
  App.showFirstLaunchModal = function showFirstLaunchModal() {
    if (welcomeShown) return;
    welcomeShown = true;
    const parts = buildWelcome();
    let chosen = App.currentLanguage;
    translateWelcome(parts);
    showChosen(parts, chosen);
    parts.current.addEventListener('click', (event) => {
      event.stopPropagation();
      parts.list.classList.toggle('hidden');
    });
    parts.dialog.addEventListener('click', (event) => {
      if (!parts.current.contains(event.target)) parts.list.classList.add('hidden');
    });
    for (const option of parts.list.children) {
      option.addEventListener('click', async (event) => {
        event.stopPropagation();
        chosen = option.dataset.lang;
        showChosen(parts, chosen);
        parts.list.classList.add('hidden');
        await App.changeLanguage(chosen).catch(logFailure('Changing the language'));
        App.syncLanguageDropdown();
        translateWelcome(parts);
      });
    }
    parts.next.addEventListener('click', async () => {
      parts.next.disabled = true;
      await App.changeLanguage(chosen).catch(logFailure('Changing the language'));
      App.syncLanguageDropdown();
      await closeWelcome(parts);
      await App.openGameDirectoryDialog();
    });
    byId('root').append(parts.dialog);
    parts.dialog.animate([{opacity: 0}, {opacity: 1}], {duration: WELCOME_FADE_IN_MS});
    parts.box.animate(
      [
        {opacity: 0, transform: 'scale(0.95)'},
        {opacity: 1, transform: 'scale(1)'},
      ],
      {
        duration: WELCOME_CONTENT_IN_MS,
        delay: WELCOME_CONTENT_DELAY_MS,
        easing: 'ease-out',
        fill: 'backwards',
      },
    );
  };
}
