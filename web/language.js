// The language: the header's drop-down, the language read from and saved to the settings file,
// and a change that translates the page again.

import {byId} from './dom.js';
import {loadTranslations, readTranslations, updateAllTranslations} from './i18n.js';
import * as native from './native.js';
import {logFailure} from './native.js';
import {App} from './page.js';
import {setState, updateUI} from './status.js';

function languageParts() {
  return {
    dropdown: byId('language-dropdown'),
    button: byId('language-button'),
    flag: byId('language-flag'),
    name: byId('language-name'),
    select: byId('language-selector'),
    list: byId('language-list'),
    options: [...document.querySelectorAll('#language-list .region-option')],
  };
}

function setLanguageListOpen(open) {
  const {button, list} = languageParts();
  list.classList.toggle('hidden', !open);
  button.setAttribute('aria-expanded', String(open));
}

// Marks the option of `code` and shows its flag and name in the button.
function showLanguage(code) {
  const {flag, name, options} = languageParts();
  for (const option of options) {
    const chosen = option.dataset.lang === code;
    option.classList.toggle('active', chosen);
    option.setAttribute('aria-selected', String(chosen));
    if (chosen) {
      flag.replaceChildren(option.querySelector('.flag').cloneNode(true));
      name.textContent = option.querySelector('.region-name').textContent;
    }
  }
}

export function syncLanguageDropdown() {
  const {select} = languageParts();
  select.value = App.currentLanguage;
  showLanguage(App.currentLanguage);
}

export function wireLanguageDropdown() {
  const {dropdown, button, select, list, options} = languageParts();
  button.addEventListener('click', (event) => {
    event.stopPropagation();
    setLanguageListOpen(list.classList.contains('hidden'));
  });
  document.addEventListener('click', (event) => {
    if (!dropdown.contains(event.target)) setLanguageListOpen(false);
  });
  for (const option of options) {
    option.addEventListener('click', () => {
      showLanguage(option.dataset.lang);
      select.value = option.dataset.lang;
      setLanguageListOpen(false);
      select.dispatchEvent(new Event('change'));
    });
  }
}

export async function updateLanguageSelector() {
  // Read while the native side answers; they become the page's once it has.
  const reading = readTranslations();
  try {
    const code = await native.invoke('get_language_from_config');
    if (typeof code !== 'string' || !Object.hasOwn(App.languages, code)) {
      throw new Error(`unknown language ${JSON.stringify(code)}`);
    }
    App.currentLanguage = code;
  } catch (error) {
    logFailure('Reading the language')(error);
    App.currentLanguage = 'EUR';
  }
  syncLanguageDropdown();
  await loadTranslations(reading);
  updateAllTranslations();
}

export async function changeLanguage(code) {
  if (code === App.currentLanguage) return;
  App.currentLanguage = code;
  try {
    await native.invoke('save_language_to_config', {language: code});
  } catch (error) {
    logFailure('Saving the language')(error);
    return;
  }
  await loadTranslations();
  updateAllTranslations();
  updateUI();
  try {
    setState({isGameRunning: (await native.invoke('get_game_status')) === true});
  } catch (error) {
    logFailure('Reading the game status')(error);
  }
}
