// The signed-in account on the page: the accounts menu in the header with its add and remove
// dialogs, switching between saved accounts, the silent sign-in with a saved password, the
// website's token sign-in and sign-out.

import * as AccountManager from './accountManager.js';
import * as native from './native.js';
import {GAME_SITE} from './profile.js';
import {logFailure} from './native.js';
import {readLoginResult, readTokenAnswer, websiteLocale} from './utils/signIn.js';
import {getUpdateErrorMessage} from './utils/updateState.js';

const SIGNED_OUT_NAME = 'Not logged in';
const WEBSITE = `https://${GAME_SITE}`;
const DEFAULT_PROVIDER = 'google';
// Local storage of the signed-in account; sign-out removes them all.
const SIGNED_IN_KEYS = [
  'authKey',
  'userName',
  'userNo',
  'characterCount',
  'permission',
  'privilege',
  '_cred',
];

function byId(id) {
  return document.getElementById(id);
}

function setModalShown(id, shown) {
  byId(id)?.classList.toggle('hidden', !shown);
}

export function installAccounts(App) {
  // The action to resume once the website's token link arrives in this page ("launch").
  let pendingOAuthAction = null;
  // The account the remove dialog asks about.
  let accountToDelete = null;

  App.getWebsiteLocale = function getWebsiteLocale() {
    return websiteLocale(App.currentLanguage);
  };

  // --- the account button and its drop-down ------------------------------------------------

  App.updateAccountDisplay = function updateAccountDisplay() {
    const active = AccountManager.getActiveAccount();
    const name = byId('account-name');
    if (name)
      name.textContent = typeof active?.userName === 'string' ? active.userName : SIGNED_OUT_NAME;
    byId('account-status-dot')?.classList.toggle(
      'playing',
      active !== null && AccountManager.isAccountInGame(active.userNo),
    );
  };

  function accountRow(account) {
    const row = document.createElement('div');
    row.className = 'account-dropdown-item';
    row.setAttribute('role', 'menuitem');
    row.dataset.userNo = String(account.userNo);
    const name = document.createElement('span');
    name.className = 'account-item-name';
    name.textContent = String(account.userName ?? '');
    row.append(name);
    if (AccountManager.isAccountInGame(account.userNo)) {
      const badge = document.createElement('span');
      badge.className = 'account-playing-badge';
      badge.textContent = 'Playing';
      row.append(badge);
    }
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.className = 'account-delete-btn';
    remove.title = 'Remove account';
    remove.setAttribute('aria-label', 'Remove account');
    remove.textContent = '\u00d7';
    remove.addEventListener('click', (event) => {
      event.stopPropagation();
      setDropdownOpen(false);
      App.openDeleteAccountModal(account);
    });
    row.append(remove);
    row.addEventListener('click', () => {
      setDropdownOpen(false);
      App.switchAccount(account.userNo).catch(logFailure('Switching the account'));
    });
    return row;
  }

  App.renderAccountDropdown = function renderAccountDropdown() {
    const list = byId('account-list');
    if (!list) return;
    const activeId = AccountManager.getActiveAccountId();
    const others = AccountManager.getAccounts().filter((account) => account.userNo !== activeId);
    list.replaceChildren(...others.map(accountRow));
    byId('account-divider')?.classList.toggle('hidden', others.length === 0);
  };

  function setDropdownOpen(open) {
    const dropdown = byId('account-dropdown');
    if (!dropdown) return;
    if (open) App.renderAccountDropdown();
    dropdown.classList.toggle('hidden', !open);
    byId('account-btn')?.setAttribute('aria-expanded', String(open));
  }

  App.initAccountManager = function initAccountManager() {
    const menu = byId('account-manager');
    if (!menu || menu.dataset.wired) return;
    menu.dataset.wired = 'true';
    byId('account-btn').addEventListener('click', (event) => {
      event.stopPropagation();
      setDropdownOpen(byId('account-dropdown').classList.contains('hidden'));
    });
    document.addEventListener('click', (event) => {
      if (!menu.contains(event.target)) setDropdownOpen(false);
    });
    byId('account-add-btn').addEventListener('click', () => {
      setDropdownOpen(false);
      App.openAddAccountModal();
    });
    byId('account-register-btn').addEventListener('click', (event) => {
      event.preventDefault();
      setDropdownOpen(false);
      App.openExternal(event.currentTarget.href).catch(logFailure('Opening the registration'));
    });
    wireAddAccountModal();
    wireDeleteAccountModal();
    App.updateAccountDisplay();
  };

  // --- signing in ------------------------------------------------------------------------------

  // Stores the signed-in account the way every later start hands it to the native side.
  function storeSignedIn({authKey, userName, userNo, characterCount}) {
    localStorage.setItem('authKey', authKey);
    localStorage.setItem('userName', userName);
    localStorage.setItem('userNo', String(userNo));
    localStorage.setItem('characterCount', characterCount);
  }

  // A password sign-in answer: stored, handed to the native side; rejects on any failure.
  async function applyLogin(signedIn) {
    storeSignedIn(signedIn);
    // A password sign-in brings no privilege: a staff token account's rights end here.
    localStorage.removeItem('privilege');
    localStorage.removeItem('permission');
    await native.invoke('set_auth_info', {
      authKey: signedIn.authKey,
      userName: signedIn.userName,
      userNo: signedIn.userNo,
      characterCount: signedIn.characterCount,
    });
    // Signed in: the state, the Logout item, the account button and the status area follow.
    App.checkAuthentication();
    App.updateUIBasedOnPrivileges();
  }

  // Signs in with saved sign-in data; true when the website accepted it. Only the step is
  // logged on failure, never the data.
  App.silentAuthRefresh = async function silentAuthRefresh(username, password) {
    try {
      const result = readLoginResult(await native.invoke('login', {username, password}), username);
      if (!result.ok) return false;
      await applyLogin(result.signedIn);
      return true;
    } catch (error) {
      logFailure('The silent sign-in')(error);
      return false;
    }
  };

  // Signs a password account in with its saved password; true on success. A refused password
  // asks for it again; a password that cannot be read rejects.
  async function signInSavedAccount(account) {
    const saved =
      account.credentials === true
        ? await AccountManager.getSavedCredentials(account.userNo)
        : null;
    if (!saved) throw 'No saved sign-in data for this account';
    if (await App.silentAuthRefresh(saved.u, saved.p)) return true;
    App.showUpdateNotification('error', App.t('LOGIN_FAILED'), App.t('PLEASE_REENTER_PASSWORD'));
    App.openAddAccountModal(account.userName);
    return false;
  }

  App.switchAccount = async function switchAccount(userNo) {
    const account = AccountManager.getAccount(userNo);
    if (!account) {
      console.error('Switching to an account that is not saved');
      return;
    }
    AccountManager.setActiveAccountId(userNo);
    if (account.authMethod === 'oauth') {
      App.setState({isAuthenticated: true});
    } else {
      try {
        if (!(await signInSavedAccount(account))) return;
      } catch (error) {
        logFailure('Reading the saved sign-in')(error);
        App.showUpdateNotification('error', App.t('ERROR'), 'Failed to switch account');
        return;
      }
    }
    App.updateAccountDisplay();
    App.updateLaunchButtonState();
  };

  // --- the add dialog --------------------------------------------------------------------------

  function addParts() {
    return {
      username: byId('add-account-username'),
      password: byId('add-account-password'),
      error: byId('add-account-error'),
      submit: byId('add-account-submit'),
    };
  }

  function showAddError(text) {
    const {error} = addParts();
    error.textContent = text;
    error.classList.remove('hidden');
  }

  App.openAddAccountModal = function openAddAccountModal(prefillUsername) {
    const parts = addParts();
    if (!parts.username) return;
    parts.password.value = '';
    parts.error.textContent = '';
    parts.error.classList.add('hidden');
    parts.username.value = typeof prefillUsername === 'string' ? prefillUsername : '';
    setModalShown('add-account-modal', true);
    (parts.username.value ? parts.password : parts.username).focus();
  };

  function closeAddAccountModal() {
    const {password} = addParts();
    if (password) password.value = '';
    setModalShown('add-account-modal', false);
  }

  App.handleAddAccount = async function handleAddAccount() {
    const parts = addParts();
    // One sign-in per submit, whether by the button or by Enter.
    if (parts.submit.disabled) return;
    const username = parts.username.value.trim();
    const password = parts.password.value;
    if (!username || !password) {
      showAddError('Please enter username and password');
      return;
    }
    parts.submit.disabled = true;
    parts.error.classList.add('hidden');
    try {
      const result = readLoginResult(await native.invoke('login', {username, password}), username);
      if (!result.ok) {
        showAddError(result.message || 'Login failed');
        return;
      }
      const {userNo} = result.signedIn;
      const key = String(userNo);
      if (AccountManager.getAccount(key)) {
        await AccountManager.updateAccountCredentials(key, {u: username, p: password});
      } else {
        await AccountManager.addPasswordAccount(key, username, {u: username, p: password});
      }
      AccountManager.setActiveAccountId(key);
      await applyLogin(result.signedIn);
      App.updateLaunchButtonState();
      closeAddAccountModal();
      App.showUpdateNotification('success', App.t('ACCOUNT_ADDED'), username);
    } catch (error) {
      showAddError(getUpdateErrorMessage(error, 'Login failed'));
    } finally {
      parts.submit.disabled = false;
    }
  };

  function wireAddAccountModal() {
    const modal = byId('add-account-modal');
    const parts = addParts();
    byId('add-account-cancel').addEventListener('click', closeAddAccountModal);
    modal.addEventListener('click', (event) => {
      if (event.target === modal) closeAddAccountModal();
    });
    parts.submit.addEventListener('click', () => App.handleAddAccount());
    parts.password.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') App.handleAddAccount();
    });
  }

  // --- the remove dialog -----------------------------------------------------------------------

  App.openDeleteAccountModal = function openDeleteAccountModal(account) {
    accountToDelete = account;
    byId('delete-account-name').textContent = String(account.userName ?? '');
    setModalShown('delete-account-modal', true);
  };

  function closeDeleteAccountModal() {
    accountToDelete = null;
    setModalShown('delete-account-modal', false);
  }

  App.confirmDeleteAccount = async function confirmDeleteAccount() {
    const account = accountToDelete;
    if (!account) return;
    closeDeleteAccountModal();
    try {
      await AccountManager.removeAccount(account.userNo);
    } catch (error) {
      // The entry is gone from the list; only its saved password could not be deleted.
      logFailure('Deleting the saved sign-in')(error);
    }
    if (AccountManager.getActiveAccountId() === null) {
      const [first] = AccountManager.getAccounts();
      if (first) {
        App.switchAccount(first.userNo).catch(logFailure('Switching the account'));
      } else {
        App.setState({isAuthenticated: false});
        App.updateAccountDisplay();
        App.updateLaunchButtonState();
      }
    }
    App.renderAccountDropdown();
    App.showUpdateNotification('info', App.t('ACCOUNT_REMOVED'), String(account.userName ?? ''));
  };

  function wireDeleteAccountModal() {
    const modal = byId('delete-account-modal');
    byId('delete-account-cancel').addEventListener('click', closeDeleteAccountModal);
    modal.addEventListener('click', (event) => {
      if (event.target === modal) closeDeleteAccountModal();
    });
    byId('delete-account-confirm').addEventListener('click', () => {
      App.confirmDeleteAccount().catch(logFailure('Removing the account'));
    });
  }

  // --- the website's token sign-in -------------------------------------------------------------

  App.startOAuth = function startOAuth(provider, pendingAction) {
    if (pendingAction) pendingOAuthAction = pendingAction;
    const query = new URLSearchParams({source: 'launcher', locale: App.getWebsiteLocale()});
    const address = `${WEBSITE}/api/auth/oauth/${encodeURIComponent(provider)}/start?${query.toString()}`;
    return App.openExternal(address).catch(logFailure('Opening the website sign-in'));
  };

  App.storeAuthInfo = async function storeAuthInfo(record, userName) {
    storeSignedIn({
      authKey: record.AuthKey,
      userName,
      userNo: record.UserNo,
      characterCount: record.CharacterCount,
    });
    localStorage.setItem('permission', String(record.Permission));
    localStorage.setItem('privilege', String(record.Privilege));
    try {
      await native.invoke('set_auth_info', {
        authKey: record.AuthKey,
        userName,
        userNo: record.UserNo,
        characterCount: record.CharacterCount,
      });
    } catch (error) {
      logFailure('Handing over the token sign-in')(error);
    }
    App.checkAuthentication();
  };

  App.handleOAuthCallback = async function handleOAuthCallback(token, provider) {
    if (!token || typeof token !== 'string') return;
    try {
      const record = readTokenAnswer(await native.invoke('exchange_oauth_token', {token}));
      await App.storeAuthInfo(record, record.UserName);
      const userNo = String(record.UserNo);
      const method = provider || DEFAULT_PROVIDER;
      if (AccountManager.getAccount(userNo)) {
        AccountManager.updateAccountAuthMethod(userNo, 'oauth', method);
      } else {
        AccountManager.addAccount({
          userNo,
          userName: record.UserName,
          credentials: null,
          authMethod: 'oauth',
          provider: method,
        });
      }
      AccountManager.setActiveAccountId(userNo);
      closeAddAccountModal();
      const action = pendingOAuthAction;
      pendingOAuthAction = null;
      App.updateUIBasedOnPrivileges();
      if (action === 'launch') {
        App.updateAccountDisplay();
        App.updateLaunchButtonState();
        await App.handleLaunchGame();
      } else {
        App.updateAccountDisplay();
        await App.initializeAndCheckUpdates(true);
        if (App.Router.currentRoute !== 'home') await App.ensureHomeShown();
        App.LoadStartPage();
      }
    } catch (error) {
      pendingOAuthAction = null;
      App.showUpdateNotification(
        'error',
        'Login Failed',
        getUpdateErrorMessage(error, 'OAuth login failed. Please try again.'),
      );
    }
  };

  // --- signing out -----------------------------------------------------------------------------

  App.logout = async function logout() {
    if (App.state.isLoggingOut) return;
    App.setState({isLoggingOut: true});
    try {
      await native.invoke('handle_logout');
      for (const key of SIGNED_IN_KEYS) localStorage.removeItem(key);
      AccountManager.clearActiveAccount();
      App.setState({
        isAuthenticated: false,
        updateCheckPerformedOnLogin: false,
        updateCheckPerformedOnRefresh: false,
      });
      App.updateAccountDisplay();
      App.updateLaunchButtonState();
      App.checkAuthentication();
      App.updateUIBasedOnPrivileges();
    } catch (error) {
      logFailure('Signing out')(error);
    } finally {
      App.setState({isLoggingOut: false});
    }
  };

  // The settings menu's Logout item and the account button follow every authentication check.
  App.updateIndexHeaderAuthState = function updateIndexHeaderAuthState(isAuthenticated) {
    byId('logout-link')?.classList.toggle('hidden', !isAuthenticated);
    App.updateAccountDisplay();
  };
}
