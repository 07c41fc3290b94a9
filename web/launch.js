// The launch and the game status: the launch itself, the ready line after a game event, and
// this window's running games kept in step with the native side's count by its game events and
// a recovery poll. The LAUNCH button's rule per account is the status area's (status.js).

import * as AccountManager from './accountManager.js';
import {
  DEFAULT_PROVIDER,
  openAddAccountModal,
  renderAccountDropdown,
  silentAuthRefresh,
  startOAuth,
  updateAccountDisplay,
} from './accounts.js';
import {t} from './i18n.js';
import * as native from './native.js';
import {logFailure} from './native.js';
import {App} from './page.js';
import {
  activeAccountInGame,
  setState,
  setStatusKey,
  updateLaunchButtonState,
  updateLaunchGameButton,
} from './status.js';
import {showUpdateNotification} from './toast.js';
import {entriesToDrop} from './utils/runningGames.js';
import {getUpdateErrorMessage, UNKNOWN_ERROR} from './utils/updateState.js';

export const GAME_STATUS_RECOVERY_MS = 5000;
export const VISIBILITY_RECHECK_DELAY_MS = 100;

let recoveryTimer = null;

// The text of `key`, or `fallback` when the current language has none.
function textOr(key, fallback) {
  const text = t(key);
  return text === key ? fallback : text;
}

export function updateUIForGameStatus() {
  const inGame = activeAccountInGame();
  setStatusKey(inGame ? 'IN_GAME' : 'READY_TO_PLAY');
  updateLaunchGameButton(inGame);
}

export async function updateGameStatus() {
  try {
    await native.invoke('get_game_status');
    updateUIForGameStatus();
  } catch (error) {
    logFailure('Reading the game status')(error);
    setStatusKey('GAME_STATUS_ERROR');
  }
}

function refreshAccounts() {
  updateAccountDisplay();
  renderAccountDropdown();
  updateLaunchButtonState();
}

export async function reconcileGameState() {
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
  await updateGameStatus();
}

function stopRecoveryPoll() {
  clearInterval(recoveryTimer);
  recoveryTimer = null;
}

async function recoveryTick() {
  try {
    await reconcileGameState();
    if ((await native.invoke('get_game_status')) === false) {
      stopRecoveryPoll();
      await native.invoke('reset_launch_state').catch(logFailure('Resetting the launch'));
    }
  } catch (error) {
    logFailure('The game status poll')(error);
  }
}

export function startGameStatusRecoveryInterval() {
  stopRecoveryPoll();
  recoveryTimer = setInterval(recoveryTick, GAME_STATUS_RECOVERY_MS);
}

export function onGameStatus() {
  updateUIForGameStatus();
}

export async function onGameEnded(payload) {
  if (typeof payload !== 'number' || !Number.isInteger(payload) || payload === 0) {
    await reconcileGameState();
    return;
  }
  AccountManager.unregisterRunningGame(String(payload));
  refreshAccounts();
  const running = await native.invoke('get_game_status');
  const count = await native.invoke('get_running_game_count');
  console.info(`Games still running: ${count}`);
  if (running !== true) {
    await updateGameStatus();
  } else if (activeAccountInGame()) {
    setStatusKey('IN_GAME');
    updateLaunchGameButton(true);
  } else {
    setStatusKey('READY_TO_PLAY');
    updateLaunchGameButton(false);
  }
}

// Back to the button's rule after a launch that did not start.
function launchAborted() {
  setState({isGameLaunching: false});
  updateUIForGameStatus();
}

// Signs the account in again before its launch; false when the launch cannot go on.
async function signInForLaunch(account) {
  if (account?.authMethod === 'oauth') {
    if (localStorage.getItem('authKey')) return true;
    showUpdateNotification(
      'info',
      'Re-authentication Required',
      'Opening browser to re-authenticate...',
    );
    startOAuth(account.provider || DEFAULT_PROVIDER, 'launch');
    return false;
  }
  const saved =
    account?.credentials === true ? await AccountManager.getSavedCredentials(account.userNo) : null;
  if (saved && (await silentAuthRefresh(saved.u, saved.p))) return true;
  showUpdateNotification('error', t('LOGIN_FAILED'), t('PLEASE_REENTER_PASSWORD'));
  openAddAccountModal(saved ? account.userName : undefined);
  return false;
}

export async function handleLaunchGame() {
  if (!App.state.isAuthenticated) {
    showUpdateNotification(
      'error',
      textOr('LOGIN_REQUIRED', 'Login Required'),
      textOr('PLEASE_LOGIN_FIRST', 'Please log in to play'),
    );
    return;
  }
  if (App.state.isUpdateAvailable) {
    showUpdateNotification(
      'warning',
      textOr('UPDATE_REQUIRED', 'Update Required'),
      textOr('PLEASE_WAIT_FOR_UPDATE', 'Please wait for the update to complete'),
    );
    return;
  }
  if (App.state.isGameLaunching) return;
  setState({isGameLaunching: true});
  // The game is this account's, even when the player switches while the launch runs.
  const account = AccountManager.getActiveAccount();
  if (account !== null && AccountManager.isAccountInGame(account.userNo)) {
    showUpdateNotification('warning', t('ALREADY_RUNNING'), t('ACCOUNT_ALREADY_RUNNING'));
    setState({isGameLaunching: false});
    return;
  }
  try {
    updateUIForGameStatus();
    setStatusKey('LAUNCHING_GAME');
    if (!(await signInForLaunch(account))) {
      launchAborted();
      return;
    }
    await native.invoke('handle_launch_game');
    const launchedAt = Date.now();
    AccountManager.registerRunningGame(account.userNo, launchedAt);
    updateAccountDisplay();
    updateLaunchButtonState();
    startGameStatusRecoveryInterval();
  } catch (error) {
    const text = t('GAME_LAUNCH_ERROR') + getUpdateErrorMessage(error, UNKNOWN_ERROR);
    await native.dialog
      .message(text, {title: t('ERROR'), kind: 'error'})
      .catch(logFailure('The launch error dialog'));
    setStatusKey('GAME_LAUNCH_ERROR');
    await native.invoke('reset_launch_state').catch(logFailure('Resetting the launch'));
    updateUIForGameStatus();
  } finally {
    setState({isGameLaunching: false});
  }
}

// Page-lifetime checks: a window shown again or focused asks for the game status.
export function watchWindowFocus() {
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') {
      setTimeout(() => updateGameStatus(), VISIBILITY_RECHECK_DELAY_MS);
    }
  });
  window.addEventListener('focus', () => updateGameStatus());
}
