// Download arithmetic and the texts the status area makes of the native download's numbers and
// events. Pure functions: no page, no bridge, no clock.

// A count the page can add up: a finite number, anything else counts as 0.
function count(value) {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

// Bytes still to fetch for the check's list: what each file lacks beyond what is on disk.
export function calculateRemainingSize(files) {
  if (!Array.isArray(files)) return 0;
  let remaining = 0;
  for (const file of files) {
    remaining += Math.max(0, count(file?.size) - count(file?.existing_size));
  }
  return remaining;
}

// The bytes of every file of the list, whole (what a fresh download fetches).
export function calculateTotalSize(files) {
  if (!Array.isArray(files)) return 0;
  return files.reduce((total, file) => total + count(file?.size), 0);
}

// Where a resumed download starts on screen: the total of the paused run stays, and the count
// shown is never less than before the pause.
export function calculateResumeSnapshot(previousTotal, previousDownloaded, files) {
  const total = count(previousTotal);
  const downloaded = count(previousDownloaded);
  const remainingSize = calculateRemainingSize(files);
  const newTotalSize = total > 0 ? total : remainingSize;
  const alreadyDownloaded =
    total > 0 && remainingSize > 0 && remainingSize < total ? total - remainingSize : downloaded;
  const clamped = Math.min(Math.max(alreadyDownloaded, 0), newTotalSize);
  return {remainingSize, newTotalSize, clampedDownloaded: Math.max(downloaded, clamped)};
}

// --- formats ---------------------------------------------------------------------------------

const SIZE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];
const SPEED_UNITS = ['B/s', 'KB/s', 'MB/s', 'GB/s'];
const UNIT_STEP = 1024;

function scaled(value, units) {
  let unit = 0;
  while (value >= UNIT_STEP && unit < units.length - 1) {
    value /= UNIT_STEP;
    unit += 1;
  }
  return `${value.toFixed(2)} ${units[unit]}`;
}

// "1.50 KB"; anything that is not a number is "0 B".
export function formatSize(bytes) {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes)) return '0 B';
  return scaled(bytes, SIZE_UNITS);
}

// "2.00 MB/s"; a speed that is not a finite, non-negative number is "0 B/s".
export function formatSpeed(bytesPerSecond) {
  if (
    typeof bytesPerSecond !== 'number' ||
    !Number.isFinite(bytesPerSecond) ||
    bytesPerSecond < 0
  ) {
    return '0 B/s';
  }
  return scaled(bytesPerSecond, SPEED_UNITS);
}

// --- verification texts ----------------------------------------------------------------------

// The file's name without its folders; list paths use "/", but a "\" may come from anywhere.
export function shortFileName(path) {
  const text = typeof path === 'string' ? path : '';
  return text.slice(Math.max(text.lastIndexOf('/'), text.lastIndexOf('\\')) + 1);
}

function textOr(value, fallback) {
  return value === undefined || value === null || value === '' ? fallback : String(value);
}

function attempts(payload) {
  return `${textOr(payload.attempt, '?')}/${textOr(payload.max_attempts, '?')}`;
}

// The download label for a `download_verifying` payload, or null when the label stays as it is.
// `t` gives the text of a translation key.
export function getVerifyingLabel(payload, t) {
  if (!payload || typeof payload !== 'object') return null;
  const name = shortFileName(payload.file);
  switch (payload.status) {
    case 'started':
      return t('VERIFYING_FILES');
    case 'verifying':
      return `${t('VERIFYING_FILES')} (${textOr(payload.verified, '?')}/${textOr(
        payload.total_files,
        '?',
      )})`;
    case 'hash_mismatch':
      return `File corrupted, redownloading: ${name}`;
    case 'retrying':
      return `Redownloading (${attempts(payload)}): ${name}`;
    case 'verification_error':
      return `Error verifying ${name}: ${textOr(payload.error, 'Unknown error')}`;
    case 'verify_retry':
      return `Retrying ${name} (${attempts(payload)}): ${textOr(
        payload.reason,
        'file may be locked',
      )}`;
    case 'verify_skipped':
      return `Skipped verification for ${name}: ${textOr(payload.reason, 'could not access file')}`;
    case 'file_skipped':
      return `Skipped ${name} - may need repair`;
    default:
      return null; // "completed", or a step this page does not know
  }
}

// The warning a file that stayed wrong after its re-downloads brings, or null.
export function getFileIssueNotice(payload) {
  if (!payload || payload.status !== 'file_skipped') return null;
  return {
    title: 'File Issue',
    subtitle:
      `${shortFileName(payload.file)} could not be verified. ` +
      "Use 'Repair Game Files' if you have issues.",
  };
}
