// The page's entry module: it gives the page object `App` (page.js) the operations that other
// scripts call by name (the router, the window tests), wires what needs no native answer, and
// starts up once the window has loaded. Every module imports what it calls from the module that
// offers it; nothing calls its way through `App`.

import {
  checkAuthentication,
  confirmDeleteAccount,
  getWebsiteLocale,
  handleAddAccount,
  initAccountManager,
  logout,
  openAddAccountModal,
  openDeleteAccountModal,
  renderAccountDropdown,
  sendStoredAuthInfoToBackend,
  silentAuthRefresh,
  storeAuthInfo,
  switchAccount,
  updateAccountDisplay,
} from './accounts.js';
import {checkPrivilegeLevel, generateHashFile, updateUIBasedOnPrivileges} from './hashFile.js';
import {initHome} from './home.js';
import {loadTranslations, t, updateAllTranslations} from './i18n.js';
import {changeLanguage, updateLanguageSelector, wireLanguageDropdown} from './language.js';
import {
  handleLaunchGame,
  reconcileGameState,
  startGameStatusRecoveryInterval,
  updateGameStatus,
  updateUIForGameStatus,
} from './launch.js';
import {
  checkServerConnection,
  hideLoadingModal,
  showLoadingError,
  showLoadingModal,
} from './loading.js';
import {App} from './page.js';
import {applyServiceLinks, openExternal} from './serviceLinks.js';
import {
  checkFirstLaunch,
  completeFirstLaunch,
  loadGamePath,
  saveGamePath,
  setStartUpCheck,
} from './settings.js';
import {appQuit} from './shell.js';
import {checkDeepLink, init} from './startup.js';
import {setState, updateLaunchButtonState, updateLaunchGameButton, updateUI} from './status.js';
import {hideUpdateNotification, keepToastClearOfMenus} from './toast.js';
import {initializeAndCheckUpdates} from './updateCheck.js';
import {
  checkForUpdates,
  handleCompletion,
  handleDownloadProgress,
  resetState,
  revalidateAndUpdateGame,
  runPatchSystem,
  togglePauseResume,
} from './updateFlow.js';
import {showFirstLaunchModal} from './welcome.js';

// The page's operations by the names the router and the window tests call them.
Object.assign(App, {
  // state, translations, the window shell
  setState,
  updateUI,
  t,
  loadTranslations,
  updateAllTranslations,
  updateLanguageSelector,
  changeLanguage,
  appQuit,
  openExternal,
  showLoadingModal,
  hideLoadingModal,
  showLoadingError,
  checkServerConnection,
  // start-up and the home route
  init,
  initHome,
  checkAuthentication,
  sendStoredAuthInfoToBackend,
  // the update flow
  initializeAndCheckUpdates,
  checkForUpdates,
  runPatchSystem,
  handleDownloadProgress,
  togglePauseResume,
  handleCompletion,
  revalidateAndUpdateGame,
  resetState,
  // accounts
  initAccountManager,
  renderAccountDropdown,
  updateAccountDisplay,
  switchAccount,
  silentAuthRefresh,
  openAddAccountModal,
  handleAddAccount,
  openDeleteAccountModal,
  confirmDeleteAccount,
  storeAuthInfo,
  getWebsiteLocale,
  logout,
  // the launch
  handleLaunchGame,
  startGameStatusRecoveryInterval,
  reconcileGameState,
  updateGameStatus,
  updateUIForGameStatus,
  updateLaunchGameButton,
  updateLaunchButtonState,
  // settings, the first launch, the staff's file list
  checkFirstLaunch,
  loadGamePath,
  saveGamePath,
  completeFirstLaunch,
  showFirstLaunchModal,
  checkPrivilegeLevel,
  generateHashFile,
  updateUIBasedOnPrivileges,
});

// Module start: wire what needs no native answer, then start up once the window has loaded.

setStartUpCheck(() => initializeAndCheckUpdates(false));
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
  document.getElementById('toast-close').addEventListener('click', hideUpdateNotification);
  keepToastClearOfMenus();
  checkDeepLink();
});
window.addEventListener('focus', () => checkDeepLink());
if (document.readyState === 'complete') {
  init();
} else {
  window.addEventListener('load', () => init());
}
