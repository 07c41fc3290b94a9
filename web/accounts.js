// The signed-in account on the page: the signed-in state and its hand-over to the native side,
// the accounts menu in the header with its add and remove dialogs, switching between saved
// accounts, the silent sign-in with a saved password, the start of the website's token sign-in
// (tokenSignIn.js completes it) and sign-out.

import * as AccountManager from './accountManager.js';
import {byId} from './dom.js';
import {updateUIBasedOnPrivileges} from './hashFile.js';
import {t} from './i18n.js';
import * as native from './native.js';
import {logFailure} from './native.js';
import {App} from './page.js';
import {GAME_SITE} from './profile.js';
import {openExternal} from './serviceLinks.js';
import {setState, updateHeaderAuthState, updateLaunchButtonState} from './status.js';
import {showUpdateNotification} from './toast.js';
import {readLoginResult, userNoAsNumber, websiteLocale} from './utils/signIn.js';
import {getUpdateErrorMessage} from './utils/updateState.js';

const SIGNED_OUT_NAME = 'Not logged in';
const WEBSITE = `https://${GAME_SITE}`;
// The website's sign-in provider when none is named.
export const DEFAULT_PROVIDER = 'google';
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

function stored(key) {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function setModalShown(id, shown) {
  byId(id)?.classList.toggle('hidden', !shown);
}

// The action to resume once the website's token link arrives in this page ("launch").
let pendingOAuthAction = null;
// The account the remove dialog asks about.
let accountToDelete = null;

export function getWebsiteLocale() {
  return websiteLocale(App.currentLanguage);
}

// --- the account button and its drop-down --------------------------------------------------------

export function updateAccountDisplay() {
  const active = AccountManager.getActiveAccount();
  const name = byId('account-name');
  if (name)
    name.textContent = typeof active?.userName === 'string' ? active.userName : SIGNED_OUT_NAME;
  byId('account-status-dot')?.classList.toggle(
    'playing',
    active !== null && AccountManager.isAccountInGame(active.userNo),
  );
}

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
    openDeleteAccountModal(account);
  });
  row.append(remove);
  row.addEventListener('click', () => {
    setDropdownOpen(false);
    switchAccount(account.userNo).catch(logFailure('Switching the account'));
  });
  return row;
}

export function renderAccountDropdown() {
  const list = byId('account-list');
  if (!list) return;
  const activeId = AccountManager.getActiveAccountId();
  const others = AccountManager.getAccounts().filter((account) => account.userNo !== activeId);
  list.replaceChildren(...others.map(accountRow));
  byId('account-divider')?.classList.toggle('hidden', others.length === 0);
}

function setDropdownOpen(open) {
  const dropdown = byId('account-dropdown');
  if (!dropdown) return;
  if (open) renderAccountDropdown();
  dropdown.classList.toggle('hidden', !open);
  byId('account-btn')?.setAttribute('aria-expanded', String(open));
}

export function initAccountManager() {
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
    openAddAccountModal();
  });
  byId('account-register-btn').addEventListener('click', (event) => {
    event.preventDefault();
    setDropdownOpen(false);
    openExternal(event.currentTarget.href).catch(logFailure('Opening the registration'));
  });
  wireAddAccountModal();
  wireDeleteAccountModal();
  updateAccountDisplay();
}

// --- the signed-in state -------------------------------------------------------------------------

// Signed in while an auth key is stored: the state, the Logout item, the account button and
// the status area follow.
export function checkAuthentication() {
  const isAuthenticated = Boolean(stored('authKey'));
  setState({isAuthenticated});
  updateIndexHeaderAuthState(isAuthenticated);
  updateHeaderAuthState(isAuthenticated, stored('userName'));
  return isAuthenticated;
}

// Tells the native side who is signed in, from what an earlier start stored.
export function sendStoredAuthInfoToBackend() {
  const authKey = stored('authKey');
  const userName = stored('userName');
  const characterCount = stored('characterCount');
  const userNo = userNoAsNumber(stored('userNo'));
  if (!authKey || !userName || !characterCount || userNo === null) return Promise.resolve();
  return native
    .invoke('set_auth_info', {authKey, userName, userNo, characterCount})
    .catch(logFailure('Handing over the stored sign-in'));
}

// --- signing in ----------------------------------------------------------------------------------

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
  checkAuthentication();
  updateUIBasedOnPrivileges();
}

// Signs in with saved sign-in data; true when the website accepted it. Only the step is
// logged on failure, never the data.
export async function silentAuthRefresh(username, password) {
  try {
    const result = readLoginResult(await native.invoke('login', {username, password}), username);
    if (!result.ok) return false;
    await applyLogin(result.signedIn);
    return true;
  } catch (error) {
    logFailure('The silent sign-in')(error);
    return false;
  }
}

// Signs a password account in with its saved password; true on success. A refused password
// asks for it again; a password that cannot be read rejects.
async function signInSavedAccount(account) {
  const saved =
    account.credentials === true ? await AccountManager.getSavedCredentials(account.userNo) : null;
  if (!saved) throw 'No saved sign-in data for this account';
  if (await silentAuthRefresh(saved.u, saved.p)) return true;
  showUpdateNotification('error', t('LOGIN_FAILED'), t('PLEASE_REENTER_PASSWORD'));
  openAddAccountModal(account.userName);
  return false;
}

export async function switchAccount(userNo) {
  const account = AccountManager.getAccount(userNo);
  if (!account) {
    console.error('Switching to an account that is not saved');
    return;
  }
  AccountManager.setActiveAccountId(userNo);
  if (account.authMethod === 'oauth') {
    setState({isAuthenticated: true});
  } else {
    try {
      if (!(await signInSavedAccount(account))) return;
    } catch (error) {
      logFailure('Reading the saved sign-in')(error);
      showUpdateNotification('error', t('ERROR'), 'Failed to switch account');
      return;
    }
  }
  updateAccountDisplay();
  updateLaunchButtonState();
}

// --- the add dialog ------------------------------------------------------------------------------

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

export function openAddAccountModal(prefillUsername) {
  const parts = addParts();
  if (!parts.username) return;
  parts.password.value = '';
  parts.error.textContent = '';
  parts.error.classList.add('hidden');
  parts.username.value = typeof prefillUsername === 'string' ? prefillUsername : '';
  setModalShown('add-account-modal', true);
  (parts.username.value ? parts.password : parts.username).focus();
}

export function closeAddAccountModal() {
  const {password} = addParts();
  if (password) password.value = '';
  setModalShown('add-account-modal', false);
}

export async function handleAddAccount() {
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
    updateLaunchButtonState();
    closeAddAccountModal();
    showUpdateNotification('success', t('ACCOUNT_ADDED'), username);
  } catch (error) {
    showAddError(getUpdateErrorMessage(error, 'Login failed'));
  } finally {
    parts.submit.disabled = false;
  }
}

function wireAddAccountModal() {
  const modal = byId('add-account-modal');
  const parts = addParts();
  byId('add-account-cancel').addEventListener('click', closeAddAccountModal);
  modal.addEventListener('click', (event) => {
    if (event.target === modal) closeAddAccountModal();
  });
  parts.submit.addEventListener('click', () => handleAddAccount());
  parts.password.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') handleAddAccount();
  });
}

// --- the remove dialog ---------------------------------------------------------------------------

export function openDeleteAccountModal(account) {
  accountToDelete = account;
  byId('delete-account-name').textContent = String(account.userName ?? '');
  setModalShown('delete-account-modal', true);
}

function closeDeleteAccountModal() {
  accountToDelete = null;
  setModalShown('delete-account-modal', false);
}

export async function confirmDeleteAccount() {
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
      switchAccount(first.userNo).catch(logFailure('Switching the account'));
    } else {
      setState({isAuthenticated: false});
      updateAccountDisplay();
      updateLaunchButtonState();
    }
  }
  renderAccountDropdown();
  showUpdateNotification('info', t('ACCOUNT_REMOVED'), String(account.userName ?? ''));
}

function wireDeleteAccountModal() {
  const modal = byId('delete-account-modal');
  byId('delete-account-cancel').addEventListener('click', closeDeleteAccountModal);
  modal.addEventListener('click', (event) => {
    if (event.target === modal) closeDeleteAccountModal();
  });
  byId('delete-account-confirm').addEventListener('click', () => {
    confirmDeleteAccount().catch(logFailure('Removing the account'));
  });
}

// --- the website's token sign-in -----------------------------------------------------------------

// The action a token sign-in started for, taken once by the sign-in's completion.
export function takePendingOAuthAction() {
  const action = pendingOAuthAction;
  pendingOAuthAction = null;
  return action;
}

export function startOAuth(provider, pendingAction) {
  if (pendingAction) pendingOAuthAction = pendingAction;
  const query = new URLSearchParams({source: 'launcher', locale: getWebsiteLocale()});
  const address = `${WEBSITE}/api/auth/oauth/${encodeURIComponent(provider)}/start?${query.toString()}`;
  return openExternal(address).catch(logFailure('Opening the website sign-in'));
}

export async function storeAuthInfo(record, userName) {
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
  checkAuthentication();
}

// --- signing out ---------------------------------------------------------------------------------

export async function logout() {
  if (App.state.isLoggingOut) return;
  setState({isLoggingOut: true});
  try {
    await native.invoke('handle_logout');
    for (const key of SIGNED_IN_KEYS) localStorage.removeItem(key);
    AccountManager.clearActiveAccount();
    setState({
      isAuthenticated: false,
      updateCheckPerformedOnLogin: false,
      updateCheckPerformedOnRefresh: false,
    });
    updateAccountDisplay();
    updateLaunchButtonState();
    checkAuthentication();
    updateUIBasedOnPrivileges();
  } catch (error) {
    logFailure('Signing out')(error);
  } finally {
    setState({isLoggingOut: false});
  }
}

// The settings menu's Logout item and the account button follow every authentication check.
function updateIndexHeaderAuthState(isAuthenticated) {
  byId('logout-link')?.classList.toggle('hidden', !isAuthenticated);
  updateAccountDisplay();
}
