// The toast: one notice at the top right, hidden after a while unless it is persistent or
// reports a check in progress. It lies above every dialog, but never over an open header menu:
// while one is open the toast stands below its panel (or to its left when there is no room
// below), and goes back to its place when the menu closes.

import {byId} from './dom.js';

export const TOAST_AUTO_HIDE_MS = 4000;
const DEFAULT_TOAST_TITLE = 'Checking...';

// Where the toast stands (px from the top and from the right) when no menu is in the way, and
// the space it keeps from a menu's panel and from the window's edge.
const TOAST_TOP = 72;
const TOAST_RIGHT = 16;
const TOAST_GAP = 8;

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
  // Its new texts may make it taller or wider than the place it had beside a menu.
  placeToast();
  toast.classList.add('show');
  if (!persistent && state !== 'checking') {
    toastTimer = setTimeout(hideUpdateNotification, TOAST_AUTO_HIDE_MS);
  }
}

// --- keeping clear of the header's menus ---------------------------------------------------------

// The panels of the header's open menus: a menu button is expanded while its panel is open.
function openMenuPanels() {
  return [...document.querySelectorAll('.header [aria-expanded="true"][aria-controls]')]
    .map((button) => byId(button.getAttribute('aria-controls')))
    .filter((panel) => panel && !panel.classList.contains('hidden'));
}

// An element's box in the page's own pixels (those its styles are written in, whatever the
// window's zoom), as laid out: a menu's slide-in transform does not count.
function layoutBox(element) {
  let left = 0;
  let top = 0;
  for (let at = element; at; at = at.offsetParent) {
    left += at.offsetLeft;
    top += at.offsetTop;
  }
  return {left, top, right: left + element.offsetWidth, bottom: top + element.offsetHeight};
}

function overlaps(a, b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// The toast's top and right for the menus open now: its own place unless a panel lies there;
// then below the lowest such panel, or, when that would run past the window's foot, to the
// left of them all.
function toastPlace() {
  const toast = byId('update-toast');
  const area = byId('root');
  const width = toast.offsetWidth;
  const height = toast.offsetHeight;
  const home = {
    left: area.offsetWidth - TOAST_RIGHT - width,
    right: area.offsetWidth - TOAST_RIGHT,
    top: TOAST_TOP,
    bottom: TOAST_TOP + height,
  };
  const inTheWay = openMenuPanels()
    .map(layoutBox)
    .filter((panel) => overlaps({...home, bottom: area.offsetHeight}, panel));
  if (!inTheWay.some((panel) => overlaps(home, panel))) return null;
  const below = Math.max(...inTheWay.map((panel) => panel.bottom)) + TOAST_GAP;
  if (below + height <= area.offsetHeight - TOAST_GAP) return {top: below, right: TOAST_RIGHT};
  const leftmost = Math.min(...inTheWay.map((panel) => panel.left));
  return {top: TOAST_TOP, right: area.offsetWidth - leftmost + TOAST_GAP};
}

export function placeToast() {
  const toast = byId('update-toast');
  const root = byId('root');
  if (!toast || !root) return;
  const place = toastPlace();
  toast.style.top = place ? `${place.top}px` : '';
  toast.style.right = place ? `${place.right}px` : '';
}

// Moves the toast whenever a header menu opens or closes, and whenever a panel, the toast or
// the window changes size (an account list drawn afresh, other texts, another zoom).
export function keepToastClearOfMenus() {
  const header = document.querySelector('.header');
  const toast = byId('update-toast');
  if (!header || !toast) return;
  new MutationObserver(placeToast).observe(header, {
    subtree: true,
    attributes: true,
    attributeFilter: ['aria-expanded'],
  });
  const sizes = new ResizeObserver(placeToast);
  for (const button of header.querySelectorAll('[aria-controls]')) {
    const panel = byId(button.getAttribute('aria-controls'));
    if (panel) sizes.observe(panel);
  }
  sizes.observe(toast);
  sizes.observe(byId('root'));
}
