// What the page reads from the native side's sign-in answers, and the small rules around the
// signed-in account. Pure functions: no page, no storage, no bridge.

const INT32_MIN = -2147483648;
const INT32_MAX = 2147483647;
export const REQUIRED_PRIVILEGE_LEVEL = 3;
const WEBSITE_LOCALES = {GER: 'de', EUR: 'en', FRA: 'fr', RUS: 'ru'};

// A user number as the native side takes it: a non-zero 32-bit integer written in plain
// decimal digits, or null.
export function userNoAsNumber(text) {
  if (typeof text !== 'string' || !/^-?\d+$/.test(text)) return null;
  const number = Number(text);
  if (number === 0 || number < INT32_MIN || number > INT32_MAX) return null;
  return number;
}

function userNoOf(value) {
  return typeof value === 'number' || typeof value === 'string'
    ? userNoAsNumber(String(value))
    : null;
}

function parseObject(text) {
  try {
    const value = typeof text === 'string' ? JSON.parse(text) : text;
    return value !== null && typeof value === 'object' && !Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}

// The `login` answer: {ok: true, signedIn: {authKey, userName, userNo, characterCount}} or
// {ok: false, message} with the website's `Msg` ('' when it gave none). An answer that claims
// success without a usable key or user number is a failure too.
export function readLoginResult(text, userName) {
  const answer = parseObject(text);
  const message = typeof answer?.Msg === 'string' ? answer.Msg : '';
  const record = answer?.Return;
  if (message !== 'success' || record === null || typeof record !== 'object') {
    return {ok: false, message};
  }
  const userNo = userNoOf(record.UserNo);
  if (userNo === null || typeof record.AuthKey !== 'string' || record.AuthKey === '') {
    return {ok: false, message: ''};
  }
  const characterCount = record.CharacterCount ?? '0';
  return {
    ok: true,
    signedIn: {authKey: record.AuthKey, userName, userNo, characterCount: String(characterCount)},
  };
}

function countOr0(value) {
  const number = typeof value === 'string' && value.trim() !== '' ? Number(value) : value;
  return typeof number === 'number' && Number.isFinite(number) ? number : 0;
}

// The record a token exchange's answer gives; throws the failure text when it has no sign-in.
export function readTokenAnswer(text) {
  const answer = parseObject(text);
  if (!answer) throw 'The sign-in answer is not readable';
  if (typeof answer.authKey !== 'string' || answer.authKey === '') throw 'No auth key received';
  const userNo = userNoOf(answer.userNo);
  if (userNo === null) throw 'No valid user number received';
  return {
    AuthKey: answer.authKey,
    UserName: typeof answer.userName === 'string' ? answer.userName : String(userNo),
    UserNo: userNo,
    CharacterCount: answer.characterCount == null ? '0' : String(answer.characterCount),
    Permission: countOr0(answer.permission),
    Privilege: countOr0(answer.privilege),
  };
}

// Staff rights: the stored privilege written in decimal digits and at least the staff level.
export function hasStaffPrivilege(stored) {
  return (
    typeof stored === 'string' && /^\d+$/.test(stored) && Number(stored) >= REQUIRED_PRIVILEGE_LEVEL
  );
}

export function websiteLocale(languageCode) {
  return Object.hasOwn(WEBSITE_LOCALES, languageCode) ? WEBSITE_LOCALES[languageCode] : 'en';
}
