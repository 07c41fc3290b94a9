// Start-up of the page in its fixed order, the set-up of the home fragment, the native events
// the page follows for its whole life, the hand-over of the stored sign-in data and the poll
// for a sign-in link.

import * as AccountManager from './accountManager.js';
import * as native from './native.js';
import {logFailure} from './native.js';
import {applyServiceLinks} from './serviceLinks.js';
import {parseDeepLink} from './utils/deepLink.js';
import {userNoAsNumber} from './utils/signIn.js';

const HOME_POLL_MS = 100;
const HOME_WAIT_MAX_MS = 10000;

// Native event -> the App operation that handles it.
const EVENT_HANDLERS = {
  global_download_progress: 'onDownloadProgress',
  file_check_progress: 'onFileCheckProgress',
  file_check_completed: 'onFileCheckCompleted',
  download_complete: 'onDownloadComplete',
  download_verifying: 'onDownloadVerifying',
  download_error: 'onDownloadError',
  download_cancelled: 'onDownloadCancelled',
  game_status: 'onGameStatus',
  game_status_changed: 'onGameStatus',
  game_ended: 'onGameEnded',
};

function byId(id) {
  return document.getElementById(id);
}

function stored(key) {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export function installStartUp(App) {
  // Settles once start-up has put the home route in place: a sign-in link that arrives while
  // the page starts is taken after that, so the two never navigate at once.
  let markStarted;
  const started = new Promise((resolve) => {
    markStarted = resolve;
  });

  App.checkAuthentication = function checkAuthentication() {
    const isAuthenticated = Boolean(stored('authKey'));
    App.setState({isAuthenticated});
    App.updateIndexHeaderAuthState(isAuthenticated);
    App.updateHeaderAuthState(isAuthenticated, stored('userName'));
    return isAuthenticated;
  };

  // Tells the native side who is signed in, from what an earlier start stored.
  App.sendStoredAuthInfoToBackend = function sendStoredAuthInfoToBackend() {
    const authKey = stored('authKey');
    const userName = stored('userName');
    const characterCount = stored('characterCount');
    const userNo = userNoAsNumber(stored('userNo'));
    if (!authKey || !userName || !characterCount || userNo === null) return Promise.resolve();
    return native
      .invoke('set_auth_info', {authKey, userName, userNo, characterCount})
      .catch(logFailure('Handing over the stored sign-in'));
  };

  // A sign-in link kept from the command line is handed over once; later polls answer null.
  App.checkDeepLink = async function checkDeepLink() {
    try {
      const link = await native.invoke('get_pending_deep_link');
      const signIn = parseDeepLink(link);
      if (signIn) {
        await started;
        await App.handleOAuthCallback(signIn.token, signIn.provider);
      }
    } catch (error) {
      logFailure('The sign-in link')(error);
    }
  };

  function subscribeToNativeEvents() {
    for (const [event, operation] of Object.entries(EVENT_HANDLERS)) {
      const handler = (payload) => {
        const result = App[operation](payload);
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
        if (!saved || !(await App.silentAuthRefresh(saved.u, saved.p))) return;
      } catch (error) {
        logFailure('Signing in the active account')(error);
        return;
      }
    }
    App.updateAccountDisplay();
    App.updateLaunchButtonState();
  }

  async function startHome() {
    App.LoadStartPage();
    const connected = await App.checkServerConnection();
    if (!connected) {
      App.hideCheckingState();
      App.updateLaunchButtonState();
      return;
    }
    if (App.checkFirstLaunch()) {
      App.showFirstLaunchModal();
    } else {
      await App.initializeAndCheckUpdates(false);
    }
  }

  App.init = async function init() {
    try {
      await AccountManager.migrateFromLegacyStorage();
      AccountManager.getInstanceId();
      chooseActiveAccount();
      App.initAccountManager();
      await signInActiveAccount();
      App.suppressBrowserBehaviour();
      byId('root').classList.add('ready');
      native
        .invoke('set_logging', {enabled: false})
        .catch(logFailure('Switching file logging off'));
      subscribeToNativeEvents();
      window.addEventListener('hashchange', () => App.Router.navigate());
      App.watchWindowFocus();
      App.wireShell();
      await App.updateLanguageSelector();
      App.initSettingsMenu();
      await App.Router.navigate();
      try {
        App.isDebug = await native.invoke('is_debug');
      } catch (error) {
        logFailure('is_debug')(error);
      }
      App.sendStoredAuthInfoToBackend();
      App.checkAuthentication();
      App.resetState();
      App.updateUI();
      App.initializeStatusUI();
      markStarted();
      if (App.Router.currentRoute === 'home') await startHome();
    } catch (error) {
      logFailure('Start-up')(error);
      App.hideCheckingState();
      markStarted();
    }
  };

  // The home route's set-up, run by the router once the fragment is in place and again
  // whenever the update flow makes sure the home page is shown.
  App.initHome = async function initHome() {
    App.initializeStatusUI();
    App.launchButton = byId('launch-game-btn');
    App.statusText = byId('status-string');
    const page = byId('home-page');
    // Once per loaded fragment: a fragment loaded again comes without listeners.
    if (page && !page.dataset.wired) {
      page.dataset.wired = 'true';
      App.initBackgroundCarousel();
      applyServiceLinks(page);
      App.wireHomeLinks(page);
      App.launchButton?.addEventListener('click', () => App.handleLaunchGame());
      byId('btn-pause-resume')?.addEventListener('click', () => App.togglePauseResume());
    }
    if (!App.checkFirstLaunch()) await App.loadGamePath();
    await App.updateGameStatus();
    App.updateUIBasedOnPrivileges();
    App.updateUI();
    App.checkAuthentication();
  };

  // Waits for the home fragment (at most HOME_WAIT_MAX_MS, then goes on anyway) and sets it
  // up again.
  App.ensureHomeShown = async function ensureHomeShown() {
    if (App.Router.currentRoute !== 'home') await App.Router.navigate('home');
    for (let waited = 0; !byId('home-page') && waited < HOME_WAIT_MAX_MS; waited += HOME_POLL_MS) {
      await sleep(HOME_POLL_MS);
    }
    await App.initHome();
  };
}
