// The toast: one notice at the top right, hidden after a while unless it is persistent or
// reports a check in progress.

import {byId} from './dom.js';

export const TOAST_AUTO_HIDE_MS = 4000;
const DEFAULT_TOAST_TITLE = 'Checking...';

// The toast's icon per state; any other state keeps the icon it showed before.
const TOAST_ICONS = {
  checking: 'checking',
  upToDate: 'success',
  success: 'success',
  error: 'error',
  warning: 'warning',
};

let toastTimer = null;

export function hideUpdateNotification() {
  clearTimeout(toastTimer);
  toastTimer = null;
  byId('update-toast').classList.remove('show');
}

export function showUpdateNotification(state, title, subtitle, persistent = false) {
  clearTimeout(toastTimer);
  toastTimer = null;
  const toast = byId('update-toast');
  byId('toast-title').textContent = title || DEFAULT_TOAST_TITLE;
  byId('toast-subtitle').textContent = subtitle || '';
  if (Object.hasOwn(TOAST_ICONS, state)) toast.dataset.icon = TOAST_ICONS[state];
  byId('toast-close').classList.toggle('hidden', !persistent);
  toast.classList.add('show');
  if (!persistent && state !== 'checking') {
    toastTimer = setTimeout(hideUpdateNotification, TOAST_AUTO_HIDE_MS);
  }
}
