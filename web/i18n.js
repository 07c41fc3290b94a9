// Translations: the texts of translations.json in the current language, and the elements that
// name their text by key (data-translate, data-translate-placeholder).

import {logFailure} from './native.js';
import {App} from './page.js';

export function t(key, ...args) {
  const table = App.translations?.[App.currentLanguage];
  const text =
    table && Object.hasOwn(table, key) && typeof table[key] === 'string' ? table[key] : key;
  return text.replace(/\{(\d+)\}/g, (_, index) => {
    const value = args[Number(index)];
    return value === undefined || value === null ? '' : String(value);
  });
}

// translations.json as read; {} (the failure logged) when it cannot be read.
export async function readTranslations() {
  try {
    const response = await fetch('translations.json');
    if (!response.ok) throw new Error('HTTP error! status: ' + response.status);
    const parsed = await response.json();
    if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) {
      throw new Error('translations.json is not an object');
    }
    return parsed;
  } catch (error) {
    logFailure('Loading the translations')(error);
    return {};
  }
}

// Makes the translations the page's own: those of `reading` when one has already begun.
export async function loadTranslations(reading = readTranslations()) {
  App.translations = await reading;
}

export function updateAllTranslations() {
  for (const element of document.querySelectorAll('[data-translate]')) {
    element.textContent = t(element.dataset.translate);
  }
  for (const element of document.querySelectorAll('[data-translate-placeholder]')) {
    element.placeholder = t(element.dataset.translatePlaceholder);
  }
}
