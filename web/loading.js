// The loading dialog and the file-server check it shows.

import {byId} from './dom.js';
import {t} from './i18n.js';
import * as native from './native.js';
import {logFailure} from './native.js';

function loadingParts() {
  return {
    modal: byId('loading-modal'),
    message: byId('loading-message'),
    error: byId('loading-error'),
    actions: byId('loading-actions'),
  };
}

export function showLoadingModal(message) {
  const parts = loadingParts();
  if (message !== undefined) {
    // A given message replaces the initial translated one for good.
    parts.message.removeAttribute('data-translate');
    parts.message.textContent = message;
  }
  parts.error.textContent = '';
  parts.error.classList.add('hidden');
  parts.actions.classList.add('hidden');
  parts.modal.classList.remove('failed');
  parts.modal.classList.remove('hidden');
}

export function hideLoadingModal() {
  loadingParts().modal.classList.add('hidden');
}

export function showLoadingError(text) {
  const parts = loadingParts();
  parts.error.textContent = text;
  parts.error.classList.remove('hidden');
  parts.actions.classList.remove('hidden');
  // Nothing runs any more: the spinner gives way to the error.
  parts.modal.classList.add('failed');
}

// Whether the file server answers. A rejection keeps the dialog open with Refresh and EXIT.
export async function checkServerConnection() {
  showLoadingModal(t('CHECKING_SERVER_CONNECTION'));
  try {
    const connected = await native.invoke('check_server_connection');
    hideLoadingModal();
    return connected === true;
  } catch (error) {
    logFailure('The server connection check')(error);
    showLoadingError(t('SERVER_CONNECTION_ERROR'));
    return false;
  }
}
