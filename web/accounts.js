// The signed-in account on the page: the account button, the silent sign-in with saved data,
// and what the header shows for signed in or out.

import * as AccountManager from './accountManager.js';
import * as native from './native.js';
import {logFailure} from './native.js';

const SIGNED_OUT_NAME = 'Not logged in';

function byId(id) { return document.getElementById(id); }

export function installAccounts(App) {
  // The accounts menu's drop-down, add and remove dialogs come with the accounts feature.
  App.initAccountManager = function initAccountManager() {};

  // A website sign-in token from a sign-in link; exchanged by the accounts feature.
  App.handleOAuthCallback = async function handleOAuthCallback() {};

  App.updateAccountDisplay = function updateAccountDisplay() {
    const active = AccountManager.getActiveAccount();
    const name = byId('account-name');
    if (name)
      name.textContent = typeof active?.userName === 'string' ? active.userName : SIGNED_OUT_NAME;
    byId('account-status-dot')
        ?.classList.toggle(
            'playing', active !== null && AccountManager.isAccountInGame(active.userNo));
  };

  // The settings menu's Logout item and the account button follow every authentication check.
  App.updateIndexHeaderAuthState = function updateIndexHeaderAuthState(isAuthenticated) {
    byId('logout-link')?.classList.toggle('hidden', !isAuthenticated);
    App.updateAccountDisplay();
  };

  // Signs in with saved sign-in data; true when the website accepted it. Only the step is
  // logged on failure, never the data.
  App.silentAuthRefresh = async function silentAuthRefresh(username, password) {
    try {
      const answer = JSON.parse(await native.invoke('login', {username, password}));
      const record = answer?.Return;
      if (answer?.Msg !== 'success' || !record) return false;
      const userNo = String(record.UserNo);
      const characterCount = String(record.CharacterCount);
      localStorage.setItem('authKey', record.AuthKey);
      localStorage.setItem('userName', username);
      localStorage.setItem('userNo', userNo);
      localStorage.setItem('characterCount', characterCount);
      await native.invoke('set_auth_info', {
        authKey: record.AuthKey,
        userName: username,
        userNo: record.UserNo,
        characterCount,
      });
      App.setState({isAuthenticated: true});
      App.updateIndexHeaderAuthState(true);
      return true;
    } catch (error) {
      logFailure('The silent sign-in')(error);
      return false;
    }
  };
}
