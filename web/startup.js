// Start-up of the page in its fixed order, the native events the page follows for its whole
// life and the poll for a sign-in link.

import * as AccountManager from './accountManager.js';
import {
  checkAuthentication,
  initAccountManager,
  sendStoredAuthInfoToBackend,
  silentAuthRefresh,
  updateAccountDisplay,
} from './accounts.js';
import {byId} from './dom.js';
import {LoadStartPage} from './homeContent.js';
import {updateLanguageSelector} from './language.js';
import {onGameEnded, onGameStatus, watchWindowFocus} from './launch.js';
import {checkServerConnection} from './loading.js';
import * as native from './native.js';
import {logFailure} from './native.js';
import {App} from './page.js';
import {checkFirstLaunch, initSettingsMenu} from './settings.js';
import {suppressBrowserBehaviour, wireShell} from './shell.js';
import {
  hideCheckingState,
  initializeStatusUI,
  updateLaunchButtonState,
  updateUI,
} from './status.js';
import {handleOAuthCallback} from './tokenSignIn.js';
import {initializeAndCheckUpdates} from './updateCheck.js';
import {
  onDownloadCancelled,
  onDownloadComplete,
  onDownloadError,
  onDownloadProgress,
  onDownloadVerifying,
  onFileCheckCompleted,
  onFileCheckProgress,
  resetState,
} from './updateFlow.js';
import {parseDeepLink} from './utils/deepLink.js';
import {showFirstLaunchModal} from './welcome.js';

// Native event -> the operation that handles it.
const EVENT_HANDLERS = {
  global_download_progress: onDownloadProgress,
  file_check_progress: onFileCheckProgress,
  file_check_completed: onFileCheckCompleted,
  download_complete: onDownloadComplete,
  download_verifying: onDownloadVerifying,
  download_error: onDownloadError,
  download_cancelled: onDownloadCancelled,
  game_status: onGameStatus,
  game_status_changed: onGameStatus,
  game_ended: onGameEnded,
};

// Settles once start-up has put the home route in place: a sign-in link that arrives while
// the page starts is taken after that, so the two never navigate at once.
let markStarted;
const started = new Promise((resolve) => {
  markStarted = resolve;
});

// A sign-in link kept from the command line is handed over once; later polls answer null.
export async function checkDeepLink() {
  try {
    const link = await native.invoke('get_pending_deep_link');
    const signIn = parseDeepLink(link);
    if (signIn) {
      await started;
      await handleOAuthCallback(signIn.token, signIn.provider);
    }
  } catch (error) {
    logFailure('The sign-in link')(error);
  }
}

function subscribeToNativeEvents() {
  for (const [event, operation] of Object.entries(EVENT_HANDLERS)) {
    const handler = (payload) => {
      const result = operation(payload);
      if (result && typeof result.catch === 'function') result.catch(logFailure(event));
    };
    native
      .listen(event, handler)
      .then((unlisten) => App.subscriptions.push(unlisten))
      .catch(logFailure(`Listening to ${event}`));
  }
}

// A window without an active account takes the saved account used last.
function chooseActiveAccount() {
  if (AccountManager.getActiveAccountId() !== null) return;
  const latest = AccountManager.mostRecentlyUsed(AccountManager.getAccounts());
  if (latest) AccountManager.setActiveAccountId(latest.userNo);
}

// A token account relies on the sign-in data stored by its sign-in; a password account signs
// in again with its saved data.
async function signInActiveAccount() {
  const active = AccountManager.getActiveAccount();
  if (active && active.authMethod !== 'oauth' && active.credentials === true) {
    try {
      const saved = await AccountManager.getSavedCredentials(active.userNo);
      if (!saved || !(await silentAuthRefresh(saved.u, saved.p))) return;
    } catch (error) {
      logFailure('Signing in the active account')(error);
      return;
    }
  }
  updateAccountDisplay();
  updateLaunchButtonState();
}

async function startHome() {
  LoadStartPage();
  const connected = await checkServerConnection();
  if (!connected) {
    hideCheckingState();
    updateLaunchButtonState();
    return;
  }
  if (checkFirstLaunch()) {
    showFirstLaunchModal();
  } else {
    await initializeAndCheckUpdates(false);
  }
}

export async function init() {
  try {
    await AccountManager.migrateFromLegacyStorage();
    AccountManager.getInstanceId();
    chooseActiveAccount();
    initAccountManager();
    await signInActiveAccount();
    suppressBrowserBehaviour();
    byId('root').classList.add('ready');
    native.invoke('set_logging', {enabled: false}).catch(logFailure('Switching file logging off'));
    subscribeToNativeEvents();
    window.addEventListener('hashchange', () => App.Router.navigate());
    watchWindowFocus();
    wireShell();
    await updateLanguageSelector();
    initSettingsMenu();
    await App.Router.navigate();
    try {
      App.isDebug = await native.invoke('is_debug');
    } catch (error) {
      logFailure('is_debug')(error);
    }
    sendStoredAuthInfoToBackend();
    checkAuthentication();
    resetState();
    updateUI();
    initializeStatusUI();
    markStarted();
    if (App.Router.currentRoute === 'home') await startHome();
  } catch (error) {
    logFailure('Start-up')(error);
    hideCheckingState();
    markStarted();
  }
}
