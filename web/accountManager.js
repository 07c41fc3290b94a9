// Saved accounts and this window's active account and running games, in web storage. The list
// of accounts is shared by every launcher window (local storage); the active account and the
// running games belong to one window (session storage).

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

export function getActiveAccountId() { return sessionStorage.getItem(ACTIVE_ACCOUNT_KEY); }

export function setActiveAccountId(userNo) {
  sessionStorage.setItem(ACTIVE_ACCOUNT_KEY, userNo);
  const accounts = getAccounts();
  const account = accounts.find((entry) => entry.userNo === userNo);
  if (account) {
    account.lastUsed = Date.now();
    saveAccounts(accounts);
  }
}

export function clearActiveAccount() { sessionStorage.removeItem(ACTIVE_ACCOUNT_KEY); }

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

export function isAccountInGame(userNo) { return Object.hasOwn(getRunningGames(), userNo); }

// An older launcher kept one account with its password in local storage. Saved passwords belong
// in the system's protected store, which this page has no way to reach yet; until it has, the
// old data stays exactly where it is, so nothing is lost and nothing is copied into the clear.
export async function migrateFromLegacyStorage() {}

// The saved sign-in data of a password account ({u, p}), from the protected store.
export async function getSavedCredentials(userNo) {
  throw `No saved sign-in data can be read for ${userNo}: the protected store is not available`;
}
