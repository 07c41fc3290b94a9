// The welcome dialog that greets a first start: the language to use, then the game folder.

import {byId} from './dom.js';
import {t} from './i18n.js';
import {changeLanguage, syncLanguageDropdown} from './language.js';
import {logFailure} from './native.js';
import {App} from './page.js';
import {openGameDirectoryDialog} from './settings.js';

const WELCOME_FADE_IN_MS = 300;
const WELCOME_CONTENT_IN_MS = 400;
const WELCOME_CONTENT_DELAY_MS = 50;
const WELCOME_CONTENT_OUT_MS = 200;
const WELCOME_FADE_OUT_MS = 250;
const WELCOME_FADE_OUT_DELAY_MS = 50;

let welcomeShown = false;

function flagOf(code) {
  const flag = document.querySelector(`#language-list .region-option[data-lang="${code}"] .flag`);
  return flag ? flag.cloneNode(true) : document.createElement('span');
}

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function languageChoice(code) {
  const choice = element('span', 'welcome-language-choice');
  choice.append(flagOf(code), element('span', 'welcome-language-name', App.languages[code]));
  return choice;
}

function buildWelcome() {
  const dialog = element('div', 'modal welcome-modal');
  dialog.id = 'first-launch-modal';
  dialog.setAttribute('role', 'dialog');
  dialog.setAttribute('aria-modal', 'true');
  const box = element('div', 'welcome-box');
  const shield = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
  shield.setAttribute('viewBox', '0 0 100 100');
  shield.setAttribute('class', 'welcome-shield');
  const path = document.createElementNS('http://www.w3.org/2000/svg', 'path');
  path.setAttribute('d', 'M50 6 L88 20 V48 C88 72 71 87 50 96 C29 87 12 72 12 48 V20 Z');
  path.setAttribute('fill', 'none');
  path.setAttribute('stroke', 'currentColor');
  path.setAttribute('stroke-width', '7');
  path.setAttribute('stroke-linejoin', 'round');
  shield.append(path);
  const title = element('h2', 'welcome-title');
  const message = element('p', 'welcome-message');
  const label = element('label', 'welcome-label');
  const picker = element('div', 'welcome-language');
  const current = element('button', 'welcome-language-btn');
  current.type = 'button';
  const list = element('div', 'welcome-language-list hidden');
  list.setAttribute('role', 'listbox');
  for (const code of Object.keys(App.languages)) {
    const option = element('button', 'welcome-language-option');
    option.type = 'button';
    option.dataset.lang = code;
    option.setAttribute('role', 'option');
    option.append(languageChoice(code));
    list.append(option);
  }
  picker.append(current, list);
  const next = element('button', 'btn btn-primary welcome-continue');
  next.type = 'button';
  box.append(shield, title, message, label, picker, next);
  dialog.append(box);
  return {dialog, box, title, message, label, current, list, next};
}

function showChosen(parts, code) {
  parts.current.replaceChildren(languageChoice(code));
  for (const option of parts.list.children) {
    option.classList.toggle('active', option.dataset.lang === code);
    option.setAttribute('aria-selected', String(option.dataset.lang === code));
  }
}

function translateWelcome(parts) {
  parts.title.textContent = t('WELCOME_TO_LAUNCHER');
  parts.message.textContent = t('FIRST_LAUNCH_MESSAGE');
  parts.label.textContent = t('CHOOSE_DEFAULT_LANGUAGE');
  parts.next.textContent = t('SET_GAME_PATH');
}

async function closeWelcome(parts) {
  const content = parts.box.animate(
    [
      {opacity: 1, transform: 'scale(1)'},
      {opacity: 0, transform: 'scale(0.95)'},
    ],
    {duration: WELCOME_CONTENT_OUT_MS, easing: 'ease-in', fill: 'forwards'},
  );
  const backdrop = parts.dialog.animate([{opacity: 1}, {opacity: 0}], {
    duration: WELCOME_FADE_OUT_MS,
    delay: WELCOME_FADE_OUT_DELAY_MS,
    fill: 'forwards',
  });
  await Promise.allSettled([content.finished, backdrop.finished]);
  parts.dialog.remove();
}

// Shown at most once per start: a sign-in during the first start asks for it again, and one
// greeting is enough.
export function showFirstLaunchModal() {
  if (welcomeShown) return;
  welcomeShown = true;
  const parts = buildWelcome();
  let chosen = App.currentLanguage;
  translateWelcome(parts);
  showChosen(parts, chosen);
  parts.current.addEventListener('click', (event) => {
    event.stopPropagation();
    parts.list.classList.toggle('hidden');
  });
  parts.dialog.addEventListener('click', (event) => {
    if (!parts.current.contains(event.target)) parts.list.classList.add('hidden');
  });
  for (const option of parts.list.children) {
    option.addEventListener('click', async (event) => {
      event.stopPropagation();
      chosen = option.dataset.lang;
      showChosen(parts, chosen);
      parts.list.classList.add('hidden');
      await changeLanguage(chosen).catch(logFailure('Changing the language'));
      syncLanguageDropdown();
      translateWelcome(parts);
    });
  }
  parts.next.addEventListener('click', async () => {
    parts.next.disabled = true;
    await changeLanguage(chosen).catch(logFailure('Changing the language'));
    syncLanguageDropdown();
    await closeWelcome(parts);
    await openGameDirectoryDialog();
  });
  byId('root').append(parts.dialog);
  parts.dialog.animate([{opacity: 0}, {opacity: 1}], {duration: WELCOME_FADE_IN_MS});
  parts.box.animate(
    [
      {opacity: 0, transform: 'scale(0.95)'},
      {opacity: 1, transform: 'scale(1)'},
    ],
    {
      duration: WELCOME_CONTENT_IN_MS,
      delay: WELCOME_CONTENT_DELAY_MS,
      easing: 'ease-out',
      fill: 'backwards',
    },
  );
}
