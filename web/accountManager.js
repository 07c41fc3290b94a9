// Saved accounts and this window's active account and running games, in web storage. The list
// of accounts is shared by every launcher window (local storage); the active account and the
// running games belong to one window (session storage).

import * as native from './native.js';
import {logFailure} from './native.js';

export const ACCOUNTS_KEY = 'kavo_accounts';
export const ACTIVE_ACCOUNT_KEY = 'active_account_id';
export const INSTANCE_ID_KEY = 'launcher_instance_id';
export const RUNNING_GAMES_KEY = 'running_games';

// Stored JSON of the given kind, or `empty` when it is absent, unreadable or of another kind.
function readJson(storage, key, isKind, empty) {
  let text = null;
  try {
    text = storage.getItem(key);
  } catch (error) {
    console.error(`Reading ${key} failed:`, error);
    return empty;
  }
  if (text === null) return empty;
  try {
    const value = JSON.parse(text);
    if (isKind(value)) return value;
  } catch {
    // an unreadable value counts as empty; the next write replaces it
  }
  console.error(`${key} is not readable; treated as empty`);
  return empty;
}

const isPlainObject = (value) =>
  value !== null && typeof value === 'object' && !Array.isArray(value);

export function getInstanceId() {
  let id = sessionStorage.getItem(INSTANCE_ID_KEY);
  if (!id) {
    id = crypto.randomUUID();
    sessionStorage.setItem(INSTANCE_ID_KEY, id);
  }
  return id;
}

export function getAccounts() {
  return readJson(localStorage, ACCOUNTS_KEY, Array.isArray, []).filter(isPlainObject);
}

export function saveAccounts(accounts) {
  localStorage.setItem(ACCOUNTS_KEY, JSON.stringify(accounts));
}

export function getAccount(userNo) {
  return getAccounts().find((account) => account.userNo === userNo) ?? null;
}

export function getActiveAccountId() {
  return sessionStorage.getItem(ACTIVE_ACCOUNT_KEY);
}

export function setActiveAccountId(userNo) {
  sessionStorage.setItem(ACTIVE_ACCOUNT_KEY, userNo);
  const accounts = getAccounts();
  const account = accounts.find((entry) => entry.userNo === userNo);
  if (account) {
    account.lastUsed = Date.now();
    saveAccounts(accounts);
  }
}

export function clearActiveAccount() {
  sessionStorage.removeItem(ACTIVE_ACCOUNT_KEY);
}

export function getActiveAccount() {
  const id = getActiveAccountId();
  return id === null ? null : getAccount(id);
}

// The account used last: the largest `lastUsed`, a missing one counting as 0; the first of equals.
export function mostRecentlyUsed(accounts) {
  const lastUsed = (account) => (Number.isFinite(account?.lastUsed) ? account.lastUsed : 0);
  let best = null;
  for (const account of accounts) {
    if (best === null || lastUsed(account) > lastUsed(best)) best = account;
  }
  return best;
}

export function getRunningGames() {
  return readJson(sessionStorage, RUNNING_GAMES_KEY, isPlainObject, {});
}

function saveRunningGames(games) {
  sessionStorage.setItem(RUNNING_GAMES_KEY, JSON.stringify(games));
}

export function registerRunningGame(userNo, processId) {
  const games = getRunningGames();
  games[userNo] = {processId, launchedAt: Date.now()};
  saveRunningGames(games);
}

export function unregisterRunningGame(userNo) {
  const games = getRunningGames();
  delete games[userNo];
  saveRunningGames(games);
}

export function clearAllRunningGames() {
  saveRunningGames({});
}

export function isAccountInGame(userNo) {
  return Object.hasOwn(getRunningGames(), userNo);
}

export function addAccount(account) {
  const accounts = getAccounts();
  if (accounts.some((entry) => entry.userNo === account.userNo)) return false;
  const entry = {
    userNo: account.userNo,
    userName: account.userName,
    credentials: account.credentials ?? null,
    lastUsed: Date.now(),
  };
  if (account.authMethod) entry.authMethod = account.authMethod;
  if (account.provider) entry.provider = account.provider;
  accounts.push(entry);
  saveAccounts(accounts);
  return true;
}

// --- saved passwords -----------------------------------------------------------------------
// The sign-in data of password accounts lives in the desktop's protected store, keyed by user
// number, and never in web storage: the list only marks an account that has some.

function storeSavedCredentials(userNo, {u, p}) {
  return native.invoke('store_saved_credentials', {userNo, userName: u, password: p});
}

// The saved sign-in data of a password account ({u, p}), or null when none is stored.
export async function getSavedCredentials(userNo) {
  const saved = await native.invoke('read_saved_credentials', {userNo});
  if (saved === null) return null;
  if (!isPlainObject(saved) || typeof saved.u !== 'string' || typeof saved.p !== 'string') {
    throw 'The saved sign-in data is not readable';
  }
  return {u: saved.u, p: saved.p};
}

export async function removeAccount(userNo) {
  saveAccounts(getAccounts().filter((entry) => entry.userNo !== userNo));
  if (getActiveAccountId() === userNo) clearActiveAccount();
  await native.invoke('delete_saved_credentials', {userNo});
}

export async function updateAccountCredentials(userNo, credentials) {
  if (!getAccount(userNo)) return;
  await storeSavedCredentials(userNo, credentials);
  // Read again: another window may have written the list while the store was busy.
  const accounts = getAccounts();
  const account = accounts.find((entry) => entry.userNo === userNo);
  if (!account) return;
  account.credentials = true;
  account.lastUsed = Date.now();
  saveAccounts(accounts);
}

// A new password account: its password goes into the protected store first, so the list never
// marks a password that was not stored.
export async function addPasswordAccount(userNo, userName, credentials) {
  await storeSavedCredentials(userNo, credentials);
  if (!addAccount({userNo, userName, credentials: true})) {
    await updateAccountCredentials(userNo, credentials);
  }
}

export function updateAccountAuthMethod(userNo, authMethod, provider) {
  const accounts = getAccounts();
  const account = accounts.find((entry) => entry.userNo === userNo);
  if (!account) return;
  account.authMethod = authMethod;
  account.provider = provider ?? null;
  account.lastUsed = Date.now();
  saveAccounts(accounts);
}

// --- migration from older launchers ----------------------------------------------------------

// base64 of the UTF-8 bytes of a JSON {u, p}, as older launchers stored it, or null.
export function decodeLegacyCredentials(text) {
  if (typeof text !== 'string') return null;
  try {
    const bytes = Uint8Array.from(atob(text), (char) => char.charCodeAt(0));
    const value = JSON.parse(new TextDecoder('utf-8', {fatal: true}).decode(bytes));
    if (isPlainObject(value) && typeof value.u === 'string' && typeof value.p === 'string') {
      return {u: value.u, p: value.p};
    }
  } catch {
    // not the old format
  }
  return null;
}

// Older launchers kept passwords in local storage: as the base64 `credentials` of a list entry,
// or as `_cred` beside one signed-in account. Each moves into the protected store; the old copy
// goes only once the store has taken it, so a failing store loses nothing.
export async function migrateFromLegacyStorage() {
  if (localStorage.getItem(ACCOUNTS_KEY) !== null) {
    for (const account of getAccounts()) {
      if (typeof account.credentials !== 'string') continue;
      const saved = decodeLegacyCredentials(account.credentials);
      if (!saved) {
        console.error('A saved account has unreadable sign-in data; left as it is');
        continue;
      }
      try {
        await storeSavedCredentials(account.userNo, saved);
      } catch (error) {
        logFailure('Moving a saved password to the protected store')(error);
        continue;
      }
      const accounts = getAccounts();
      for (const entry of accounts) {
        if (entry.userNo === account.userNo && typeof entry.credentials === 'string') {
          entry.credentials = true;
        }
      }
      saveAccounts(accounts);
    }
    return;
  }
  const userNo = localStorage.getItem('userNo');
  const userName = localStorage.getItem('userName');
  const legacy = localStorage.getItem('_cred');
  if (!userNo || !userName || !legacy) return;
  const saved = decodeLegacyCredentials(legacy);
  if (!saved) {
    console.error('The old saved sign-in is unreadable; left as it is');
    return;
  }
  try {
    await storeSavedCredentials(userNo, saved);
  } catch (error) {
    logFailure('Moving the old saved sign-in to the protected store')(error);
    return;
  }
  localStorage.removeItem('_cred');
  saveAccounts([{userNo, userName, credentials: true, lastUsed: Date.now()}]);
  setActiveAccountId(userNo);
}
