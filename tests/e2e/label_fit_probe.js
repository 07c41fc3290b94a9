// Evaluated in the launcher's page (headless Chromium and the real window): an async function
// that writes every text of the status area, of LAUNCH and of the dialogs' buttons in each of the
// four languages into the page as the page would show it, and answers a description of each one
// the player cannot read whole (cut off, spilling out of its panel, or covering its neighbour).
// Empty when every text fits. The page is put back as it was afterwards.
(async () => {
  const texts = await (await fetch('translations.json')).json();
  const $ = (selector) => document.querySelector(selector);
  const STATES = ['status-login-required', 'status-ready', 'status-checking', 'status-downloading',
                  'status-error'];
  // The widest numbers the progress lines show.
  const CHECK_FOOTER = '123,456 / 123,456 files';
  const SIZES = ['1023.99 MB', '1023.99 GB', '1023.99 MB/s'];

  // Everything the probe changes, to put back at the end.
  const savedTexts = new Map();
  const savedClasses = new Map();
  function setOwnText(element, text) {
    if (!savedTexts.has(element)) savedTexts.set(element, element.textContent);
    element.textContent = text;
  }
  function setText(selector, text) { setOwnText($(selector), text); }
  function toggle(selector, name, on) {
    const element = $(selector);
    if (!savedClasses.has(element)) savedClasses.set(element, element.className);
    element.classList.toggle(name, on);
  }

  function showState(id) {
    for (const state of STATES) toggle(`#${state}`, 'active', state === id);
  }

  const box = (element) => element.getBoundingClientRect();
  const inside = (inner, outer) => inner.left >= outer.left - 0.5 && inner.right <= outer.right + 0.5 &&
      inner.top >= outer.top - 0.5 && inner.bottom <= outer.bottom + 0.5;
  const apart = (a, b) => a.bottom <= b.top + 0.5 || b.bottom <= a.top + 0.5 ||
      a.right <= b.left + 0.5 || b.right <= a.left + 0.5;
  const cut = (element) =>
      element.scrollWidth > element.clientWidth + 0.5 || element.scrollHeight > element.clientHeight + 0.5;
  const shown = (element) => element.getClientRects().length > 0;

  const problems = [];
  function report(language, what, text, why) { problems.push(`${language} ${what} "${text}": ${why}`); }

  // A text of the launch column: not cut, inside the column's padding box, and clear of every
  // other shown block of the column (the bar, the footer, the buttons).
  function checkColumnText(language, selector, text) {
    const element = $(selector);
    const column = $('.launch-column');
    const padding = box(column);
    const style = getComputedStyle(column);
    const area = {
      left: padding.left + parseFloat(style.borderLeftWidth),
      right: padding.right - parseFloat(style.borderRightWidth),
      top: padding.top + parseFloat(style.borderTopWidth),
      bottom: padding.bottom - parseFloat(style.borderBottomWidth),
    };
    if (cut(element)) report(language, selector, text, 'cut off');
    if (!inside(box(element), area)) report(language, selector, text, 'outside the launch column');
    const own = element.closest('.status-row, .status-footer, .status-line, .launch-btn');
    const blocks = [...column.querySelectorAll(
        '.status-state.active .status-row, .status-state.active .progress-track, ' +
        '.status-state.active .status-footer, .status-state.active.status-line, .launch-section')];
    for (const block of blocks) {
      if (block === own || block.contains(own) || own?.contains(block) || !shown(block)) continue;
      if (!apart(box(own ?? element), box(block))) {
        report(language, selector, text, `covers ${block.className}`);
      }
    }
  }

  function checkStatusArea(language, t) {
    const lines = [
      ['status-login-required', '#status-login-required .status-text', ['LOGIN_REQUIRED']],
      ['status-ready', '#status-string', ['READY_TO_PLAY', 'IN_GAME', 'GAME_STATUS_RUNNING',
                                          'GAME_STATUS_NOT_RUNNING', 'LAUNCHING_GAME',
                                          'GAME_LAUNCH_ERROR', 'GAME_STATUS_ERROR']],
    ];
    toggle('#btn-pause-resume', 'active', false);
    for (const [state, selector, keys] of lines) {
      showState(state);
      for (const key of keys) {
        setText(selector, t[key]);
        checkColumnText(language, selector, t[key]);
      }
    }

    showState('status-checking');
    setText('#status-checking .status-label', t.CHECKING_FILES);
    setText('#check-percent', '100%');
    setText('#check-files', CHECK_FOOTER);
    checkColumnText(language, '#status-checking .status-label', t.CHECKING_FILES);
    checkColumnText(language, '#check-files', CHECK_FOOTER);

    showState('status-downloading');
    toggle('#btn-pause-resume', 'active', true);
    setText('#progress-percentage', '100%');
    setText('#downloaded-size', SIZES[0]);
    setText('#total-size', SIZES[1]);
    setText('#download-speed', SIZES[2]);
    toggle('#download-speed', 'hidden', false);
    toggle('#progress-percentage', 'hidden', false);
    const labels = [t.DOWNLOADING_FILES, t.VERIFYING_FILES, `${t.VERIFYING_FILES} (12345/12345)`,
                    t.PAUSED];
    for (const label of labels) {
      setText('#dl-status-label', label);
      checkColumnText(language, '#dl-status-label', label);
    }
    checkColumnText(language, '#status-downloading .status-footer', SIZES.join(' '));

    // LAUNCH: CHECKING shows without the pause button beside it, LAUNCH also with it.
    for (const [key, paused] of [['CHECKING_BTN', false], ['LAUNCH_GAME', false], ['LAUNCH_GAME', true]]) {
      toggle('#btn-pause-resume', 'active', paused);
      setText('#launch-btn-text', t[key]);
      checkColumnText(language, '#launch-btn-text', t[key]);
      const button = $('#launch-game-btn');
      if (cut(button) || !inside(box($('#launch-btn-text')), box(button))) {
        report(language, '#launch-game-btn', t[key], 'cut off');
      }
    }
  }

  // Every button of the dialogs: not cut, inside its dialog's box.
  function checkDialogButtons(language, t) {
    toggle('#loading-actions', 'hidden', false);
    for (const id of ['game-directory-dialog', 'add-account-modal', 'delete-account-modal',
                      'loading-modal']) {
      const dialog = $(`#${id}`);
      toggle(`#${id}`, 'hidden', false);
      for (const element of dialog.querySelectorAll('[data-translate]')) {
        setOwnText(element, t[element.dataset.translate] ?? element.dataset.translate);
      }
      const panel = box(dialog.firstElementChild);
      for (const button of dialog.querySelectorAll('button')) {
        if (cut(button) || !inside(box(button), panel)) {
          report(language, `#${id} button`, button.textContent.trim(), 'cut off');
        }
      }
      toggle(`#${id}`, 'hidden', true);
    }
  }

  try {
    for (const language of ['EUR', 'GER', 'FRA', 'RUS']) {
      checkStatusArea(language, texts[language]);
      checkDialogButtons(language, texts[language]);
    }
  } finally {
    for (const [element, text] of savedTexts) element.textContent = text;
    for (const [element, className] of savedClasses) element.className = className;
  }
  return problems;
})
