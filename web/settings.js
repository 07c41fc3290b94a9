// The settings menu behind the header's cog, the first-launch mark and the game folder read at
// home set-up.

import * as native from './native.js';
import {logFailure} from './native.js';
import {getUpdateErrorMessage} from './utils/updateState.js';

// The settings file the game folder is read from; its absence has a text of its own.
const CONFIG_FILE_MARK = 'src/kavo_config.ini';

function byId(id) { return document.getElementById(id); }

export function installSettings(App) {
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

  // The welcome dialog (language, then game folder) comes with the settings feature.
  App.showFirstLaunchModal = function showFirstLaunchModal() {};

  App.loadGamePath = async function loadGamePath() {
    try {
      App.gamePath = await native.invoke('get_game_path_from_config');
    } catch (error) {
      const text = getUpdateErrorMessage(error, 'Unknown error');
      const message = text.toLowerCase().includes(CONFIG_FILE_MARK) ?
          App.t('CONFIG_INI_MISSING') :
          `${App.t('GAME_PATH_LOAD_ERROR')} ${text}`;
      await native.dialog.message(message, {title: App.t('ERROR'), kind: 'error'})
          .catch(logFailure('The game folder error dialog'));
    }
  };

  function setMenuOpen(open) {
    byId('settings-dropdown-wrapper')?.classList.toggle('hidden', !open);
    byId('settings-button')?.setAttribute('aria-expanded', String(open));
  }

  App.initSettingsMenu = function initSettingsMenu() {
    const button = byId('settings-button');
    const menu = byId('settings-dropdown-wrapper');
    if (!button || !menu) return;
    button.addEventListener('click', (event) => {
      event.stopPropagation();
      setMenuOpen(menu.classList.contains('hidden'));
    });
    document.addEventListener('click', (event) => {
      if (!menu.contains(event.target)) setMenuOpen(false);
    });
    byId('menu-check-repair-files')?.addEventListener('click', () => {
      setMenuOpen(false);
      App.revalidateAndUpdateGame();
    });
  };
}
