// Evaluated in the launcher's page (headless Chromium and the real window): a function that
// answers what keeps the player from reading or reaching the toast or an open header menu as
// they stand now, an empty list when both are whole and clear of each other; or null while
// either still moves (the toast sliding in, a menu sliding down), so a caller waits and asks
// again. With no menu open, a shown toast must stand at its own place at the top right.
(() => {
  const root = document.getElementById('root');
  const toast = document.getElementById('update-toast');
  const shown = (element) => element.getClientRects().length > 0;
  const moving = (element) => {
    const style = getComputedStyle(element);
    return style.transform !== 'none' || style.opacity !== '1';
  };
  const panels = [...document.querySelectorAll('.header [aria-expanded="true"][aria-controls]')]
    .map((button) => document.getElementById(button.getAttribute('aria-controls')))
    .filter((panel) => panel && shown(panel));
  const toastOut = toast.classList.contains('show');
  if ((toastOut && moving(toast)) || panels.some(moving)) return null;

  const problems = [];
  const box = (element) => element.getBoundingClientRect();
  const overlap = (a, b) =>
    a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
  const name = (element) =>
    element.id || element.textContent.trim().replace(/\s+/g, ' ') || element.className;
  // What lies at the middle of `element` is `element` or a part of it.
  const reachable = (element) => {
    const r = box(element);
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return Boolean(hit) && element.contains(hit);
  };
  const area = box(root);
  // The page's pixels per pixel of its styles (the window's zoom, as the engine reports boxes).
  const scale = area.width / root.offsetWidth;

  // An item scrolled out of its list's view is not there to reach.
  const inView = (item, panel) => {
    const r = box(item);
    const [x, y] = [r.left + r.width / 2, r.top + r.height / 2];
    for (let at = item.parentElement; at && at !== panel; at = at.parentElement) {
      if (!['auto', 'scroll'].includes(getComputedStyle(at).overflowY)) continue;
      const view = box(at);
      if (x < view.left || x > view.right || y < view.top || y > view.bottom) return false;
    }
    return true;
  };

  for (const panel of panels) {
    const items = [...panel.querySelectorAll('button, a, [role="menuitem"]')].filter(shown);
    if (items.length === 0) problems.push(`${panel.id} shows no item`);
    for (const item of items) {
      if (inView(item, panel) && !reachable(item)) {
        problems.push(`${panel.id}: "${name(item)}" is covered`);
      }
    }
    if (toastOut && overlap(box(panel), box(toast))) {
      problems.push(`the toast lies over ${panel.id}`);
    }
  }
  if (toastOut) {
    const t = box(toast);
    if (t.left < area.left || t.top < area.top || t.right > area.right || t.bottom > area.bottom) {
      problems.push('the toast runs out of the window');
    }
    for (const id of ['toast-title', 'toast-subtitle', 'toast-close']) {
      const part = document.getElementById(id);
      if (shown(part) && !reachable(part)) problems.push(`the toast's ${id} is covered`);
    }
    if (panels.length === 0) {
      const away = Math.max(Math.abs(t.top - area.top - 72 * scale),
                            Math.abs(area.right - t.right - 16 * scale));
      if (away > 1) problems.push(`the toast stands ${away.toFixed(1)} px from its place`);
    }
  }
  return problems;
})
