// The LAUNCH button and the game status: the button's rule per account, the launch itself, and
// this window's running games kept in step with the native side's count by its game events and
// a recovery poll.

import * as AccountManager from './accountManager.js';
import * as native from './native.js';
import {logFailure} from './native.js';
import {entriesToDrop} from './utils/runningGames.js';
import {getUpdateErrorMessage, UNKNOWN_ERROR} from './utils/updateState.js';

export const GAME_STATUS_RECOVERY_MS = 5000;
export const VISIBILITY_RECHECK_DELAY_MS = 100;
const DEFAULT_PROVIDER = 'google';

export function installLaunch(App) {
  let recoveryTimer = null;

  // The text of `key`, or `fallback` when the current language has none.
  function textOr(key, fallback) {
    const text = App.t(key);
    return text === key ? fallback : text;
  }

  function activeAccountInGame() {
    const active = AccountManager.getActiveAccount();
    return active !== null && AccountManager.isAccountInGame(active.userNo);
  }

  App.updateLaunchButtonState = function updateLaunchButtonState() {
    if (AccountManager.getActiveAccountId() === null) {
      App.updateLaunchGameButton(true);
    } else if (activeAccountInGame()) {
      App.setStatusKey('IN_GAME');
      App.updateUI();
      App.updateLaunchGameButton(true);
    } else {
      App.updateLaunchGameButton();
    }
  };

  App.updateUIForGameStatus = function updateUIForGameStatus() {
    const inGame = activeAccountInGame();
    App.setStatusKey(inGame ? 'IN_GAME' : 'READY_TO_PLAY');
    App.updateLaunchGameButton(inGame);
  };

  App.updateGameStatus = async function updateGameStatus() {
    try {
      await native.invoke('get_game_status');
      App.updateUIForGameStatus();
    } catch (error) {
      logFailure('Reading the game status')(error);
      App.setStatusKey('GAME_STATUS_ERROR');
    }
  };

  function refreshAccounts() {
    App.updateAccountDisplay();
    App.renderAccountDropdown();
    App.updateLaunchButtonState();
  }

  App.reconcileGameState = async function reconcileGameState() {
    try {
      const nativeCount = await native.invoke('get_running_game_count');
      if (nativeCount === 0) {
        AccountManager.clearAllRunningGames();
      } else {
        for (const userNo of entriesToDrop(AccountManager.getRunningGames(), nativeCount)) {
          AccountManager.unregisterRunningGame(userNo);
        }
      }
      refreshAccounts();
    } catch (error) {
      logFailure('Reconciling the running games')(error);
    }
    await App.updateGameStatus();
  };

  function stopRecoveryPoll() {
    clearInterval(recoveryTimer);
    recoveryTimer = null;
  }

  async function recoveryTick() {
    try {
      await App.reconcileGameState();
      if ((await native.invoke('get_game_status')) === false) {
        stopRecoveryPoll();
        await native.invoke('reset_launch_state').catch(logFailure('Resetting the launch'));
      }
    } catch (error) {
      logFailure('The game status poll')(error);
    }
  }

  App.startGameStatusRecoveryInterval = function startGameStatusRecoveryInterval() {
    stopRecoveryPoll();
    recoveryTimer = setInterval(recoveryTick, GAME_STATUS_RECOVERY_MS);
  };

  App.onGameStatus = function onGameStatus() {
    App.updateUIForGameStatus();
  };

  App.onGameEnded = async function onGameEnded(payload) {
    if (typeof payload !== 'number' || !Number.isInteger(payload) || payload === 0) {
      await App.reconcileGameState();
      return;
    }
    AccountManager.unregisterRunningGame(String(payload));
    refreshAccounts();
    const running = await native.invoke('get_game_status');
    const count = await native.invoke('get_running_game_count');
    console.info(`Games still running: ${count}`);
    if (running !== true) {
      await App.updateGameStatus();
    } else if (activeAccountInGame()) {
      App.setStatusKey('IN_GAME');
      App.updateLaunchGameButton(true);
    } else {
      App.setStatusKey('READY_TO_PLAY');
      App.updateLaunchGameButton(false);
    }
  };

  // Back to the button's rule after a launch that did not start.
  function launchAborted() {
    App.setState({isGameLaunching: false});
    App.updateUIForGameStatus();
  }

  // Signs the account in again before its launch; false when the launch cannot go on.
  async function signInForLaunch(account) {
    if (account?.authMethod === 'oauth') {
      if (localStorage.getItem('authKey')) return true;
      App.showUpdateNotification(
        'info',
        'Re-authentication Required',
        'Opening browser to re-authenticate...',
      );
      App.startOAuth(account.provider || DEFAULT_PROVIDER, 'launch');
      return false;
    }
    const saved =
      account?.credentials === true
        ? await AccountManager.getSavedCredentials(account.userNo)
        : null;
    if (saved && (await App.silentAuthRefresh(saved.u, saved.p))) return true;
    App.showUpdateNotification('error', App.t('LOGIN_FAILED'), App.t('PLEASE_REENTER_PASSWORD'));
    App.openAddAccountModal(saved ? account.userName : undefined);
    return false;
  }

  App.handleLaunchGame = async function handleLaunchGame() {
    if (!App.state.isAuthenticated) {
      App.showUpdateNotification(
        'error',
        textOr('LOGIN_REQUIRED', 'Login Required'),
        textOr('PLEASE_LOGIN_FIRST', 'Please log in to play'),
      );
      return;
    }
    if (App.state.isUpdateAvailable) {
      App.showUpdateNotification(
        'warning',
        textOr('UPDATE_REQUIRED', 'Update Required'),
        textOr('PLEASE_WAIT_FOR_UPDATE', 'Please wait for the update to complete'),
      );
      return;
    }
    if (App.state.isGameLaunching) return;
    App.setState({isGameLaunching: true});
    // The game is this account's, even when the player switches while the launch runs.
    const account = AccountManager.getActiveAccount();
    if (account !== null && AccountManager.isAccountInGame(account.userNo)) {
      App.showUpdateNotification(
        'warning',
        App.t('ALREADY_RUNNING'),
        App.t('ACCOUNT_ALREADY_RUNNING'),
      );
      App.setState({isGameLaunching: false});
      return;
    }
    try {
      App.updateUIForGameStatus();
      App.setStatusKey('LAUNCHING_GAME');
      if (!(await signInForLaunch(account))) {
        launchAborted();
        return;
      }
      await native.invoke('handle_launch_game');
      const launchedAt = Date.now();
      AccountManager.registerRunningGame(account.userNo, launchedAt);
      App.updateAccountDisplay();
      App.updateLaunchButtonState();
      App.startGameStatusRecoveryInterval();
    } catch (error) {
      const text = App.t('GAME_LAUNCH_ERROR') + getUpdateErrorMessage(error, UNKNOWN_ERROR);
      await native.dialog
        .message(text, {title: App.t('ERROR'), kind: 'error'})
        .catch(logFailure('The launch error dialog'));
      App.setStatusKey('GAME_LAUNCH_ERROR');
      await native.invoke('reset_launch_state').catch(logFailure('Resetting the launch'));
      App.updateUIForGameStatus();
    } finally {
      App.setState({isGameLaunching: false});
    }
  };

  // Page-lifetime checks: a window shown again or focused asks for the game status.
  App.watchWindowFocus = function watchWindowFocus() {
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'visible') {
        setTimeout(() => App.updateGameStatus(), VISIBILITY_RECHECK_DELAY_MS);
      }
    });
    window.addEventListener('focus', () => App.updateGameStatus());
  };
}
