// The LAUNCH button and the game status: the button's rule per account, the status text while a
// game runs, and the launch itself.

import * as AccountManager from './accountManager.js';
import * as native from './native.js';
import {logFailure} from './native.js';
import {getUpdateErrorMessage} from './utils/updateState.js';

export function installLaunch(App) {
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

  App.onGameStatus = function onGameStatus() { App.updateUIForGameStatus(); };

  // Which account's game ended is the running-games feature's to follow; the status is ours.
  App.onGameEnded = function onGameEnded() { return App.updateGameStatus(); };

  App.handleLaunchGame = async function handleLaunchGame() {
    if (!App.state.isAuthenticated) {
      App.showUpdateNotification(
          'error', textOr('LOGIN_REQUIRED', 'Login Required'),
          textOr('PLEASE_LOGIN_FIRST', 'Please log in to play'));
      return;
    }
    if (App.state.isUpdateAvailable) {
      App.showUpdateNotification(
          'warning', textOr('UPDATE_REQUIRED', 'Update Required'),
          textOr('PLEASE_WAIT_FOR_UPDATE', 'Please wait for the update to complete'));
      return;
    }
    if (App.state.isGameLaunching) return;
    App.setState({isGameLaunching: true});
    try {
      App.updateUIForGameStatus();
      App.setStatusKey('LAUNCHING_GAME');
      await native.invoke('handle_launch_game');
      App.updateLaunchButtonState();
    } catch (error) {
      const text = App.t('GAME_LAUNCH_ERROR') + getUpdateErrorMessage(error, 'Unknown error');
      await native.dialog.message(text, {title: App.t('ERROR'), kind: 'error'})
          .catch(logFailure('The launch error dialog'));
      App.setStatusKey('GAME_LAUNCH_ERROR');
      await native.invoke('reset_launch_state').catch(logFailure('Resetting the launch'));
      App.updateUIForGameStatus();
    } finally {
      App.setState({isGameLaunching: false});
    }
  };
}
