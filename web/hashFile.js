// The staff's file-list button: generating the server's file list from the local game folder
// and following its progress in a dialog.

import {byId} from './dom.js';
import {t} from './i18n.js';
import * as native from './native.js';
import {logFailure} from './native.js';
import {App} from './page.js';
import {setState} from './status.js';
import {showUpdateNotification} from './toast.js';
import {hashProgressView} from './utils/hashProgress.js';
import {hasStaffPrivilege} from './utils/signIn.js';

export const HASH_MODAL_AUTO_CLOSE_MS = 5000;
const HASH_MODAL_FADE_MS = 500;

const IDLE_FIELDS = {
  isGeneratingHashFile: false,
  hashFileProgress: 0,
  currentProcessingFile: '',
  processedFiles: 0,
  totalFiles: 0,
};

let closeTimer = null;

export function checkPrivilegeLevel() {
  try {
    return hasStaffPrivilege(localStorage.getItem('privilege'));
  } catch {
    return false;
  }
}

// Follows the signed-in account: shown for staff, hidden after a sign-out or a switch.
export function updateUIBasedOnPrivileges() {
  const button = byId('generate-hash-file');
  if (!button) return;
  button.classList.toggle('hidden', !checkPrivilegeLevel());
  if (!button.dataset.wired) {
    button.dataset.wired = 'true';
    button.addEventListener('click', () => {
      generateHashFile().catch(logFailure('Generating the file list'));
    });
  }
}

function parts() {
  return {
    modal: byId('hash-file-progress-modal'),
    title: byId('hash-title'),
    bar: byId('hash-progress-bar'),
    percent: byId('hash-progress-percent'),
    file: byId('hash-current-file'),
    progress: byId('hash-progress-text'),
    done: byId('hash-complete'),
  };
}

function isModalShown() {
  return !parts().modal.classList.contains('hidden');
}

function drawProgress() {
  const view = hashProgressView(App.state, {
    processing: t('PROCESSING_FILE'),
    progress: t('PROGRESS_TEXT'),
  });
  const p = parts();
  p.title.textContent = t('GENERATING_HASH_FILE');
  p.bar.style.width = view.barWidth;
  p.percent.textContent = view.barText;
  p.file.textContent = view.fileLine;
  p.progress.textContent = view.progressLine;
}

function openModal() {
  clearTimeout(closeTimer);
  const p = parts();
  p.modal.classList.remove('fading');
  p.title.textContent = t('GENERATING_HASH_FILE');
  p.bar.style.width = '0%';
  p.percent.textContent = '';
  p.file.textContent = '';
  p.progress.textContent = t('INITIALIZING_HASH_GENERATION');
  p.done.classList.add('hidden');
  p.modal.classList.remove('hidden');
}

function closeModal(after) {
  clearTimeout(closeTimer);
  const p = parts();
  closeTimer = setTimeout(() => {
    p.modal.classList.add('fading');
    closeTimer = setTimeout(() => {
      p.modal.classList.add('hidden');
      p.modal.classList.remove('fading');
      p.done.classList.add('hidden');
    }, HASH_MODAL_FADE_MS);
  }, after);
}

export async function generateHashFile() {
  if (App.state.isGeneratingHashFile) return;
  setState({...IDLE_FIELDS, isGeneratingHashFile: true});
  const button = byId('generate-hash-file');
  if (button) button.disabled = true;
  openModal();
  let unlisten = null;
  try {
    unlisten = await native.listen('hash_file_progress', (payload) => {
      if (payload === null || typeof payload !== 'object') return;
      setState({
        hashFileProgress: payload.progress,
        currentProcessingFile: payload.current_file,
        processedFiles: payload.processed_files,
        totalFiles: payload.total_files,
      });
      if (isModalShown()) drawProgress();
    });
    await native.invoke('generate_hash_file');
    parts().done.textContent = t('HASH_FILE_GENERATION_COMPLETE');
    parts().done.classList.remove('hidden');
    closeModal(HASH_MODAL_AUTO_CLOSE_MS);
  } catch (error) {
    logFailure('generate_hash_file')(error);
    closeModal(0);
    showUpdateNotification('error', t('HASH_FILE_GENERATION_ERROR'), '');
  } finally {
    unlisten?.();
    setState(IDLE_FIELDS);
    if (button) button.disabled = false;
  }
}
