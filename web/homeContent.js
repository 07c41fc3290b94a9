// The home page's content around the status area: the background carousel, the player count,
// the news bar, the maintenance notice and the promotion cards from the start-page news file.

import {byId} from './dom.js';
import * as native from './native.js';
import {logFailure} from './native.js';
import {App} from './page.js';
import {WEB_HOST} from './profile.js';
import {localizeForumLink, openExternal} from './serviceLinks.js';
import {
  countUpValue,
  cssUrl,
  readNewsItems,
  readPlayerCount,
  readStartPage,
  shuffledOrder,
} from './utils/content.js';

export const BACKGROUND_ROTATION_MS = 900000;
export const PLAYER_COUNT_REFRESH_MS = 60000;
const COUNT_UP_MS = 1000;
const START_PAGE_URL = `https://${WEB_HOST}/gameserver/Launcher_StartPage_News.json`;
const HTTP_OK_FIRST = 200;
const HTTP_OK_LAST = 299;

// Pictures named by `data-bg`. The carousel's layers are left out: each gets its picture when
// it is first shown, so a hundred backgrounds cost one decoded picture, not a hundred.
export function applyDataBackgrounds(root = document) {
  for (const element of root.querySelectorAll('[data-bg]:not(.home-bg-layer)')) {
    element.style.backgroundImage = cssUrl(element.dataset.bg);
  }
}

// The header's blurred copy of the pictures under it (index.html) follows the shown picture:
// the coming one fades in on the copy's free layer while the going one fades out.
function showInHeader(address) {
  const pictures = [...document.querySelectorAll('#header-backdrop-home .header-backdrop-picture')];
  const free = pictures.find((picture) => !picture.classList.contains('active'));
  if (!free) return;
  free.style.backgroundImage = cssUrl(address);
  for (const picture of pictures) picture.classList.toggle('active', picture === free);
}

function showLayer(layer) {
  if (!layer.style.backgroundImage) layer.style.backgroundImage = cssUrl(layer.dataset.bg);
  layer.classList.add('active');
  showInHeader(layer.dataset.bg);
}

// A layer that has faded out lets go of its picture, so that WebKit can drop the decoded copy: a
// launcher left open for hours shows a new picture every 15 minutes and would else keep them all.
// It gets its picture again when it is next shown.
function letGo(layer) {
  if (!layer.classList.contains('active')) layer.style.backgroundImage = '';
}

// Fades `layer` out; it lets go of its picture once faded, or at the latest when the next layer
// fades out (a fade that never ran, in a window that drew no frames, ends no transition).
function hideLayer(layer, previous) {
  if (previous) letGo(previous);
  layer.classList.remove('active');
  layer.addEventListener('transitionend', () => letGo(layer), {once: true});
}

let rotationTimer = null;
let playerCountTimer = null;
let countUpFrame = 0;

export function initBackgroundCarousel() {
  applyDataBackgrounds();
  const container = byId('home-bg-container');
  if (!container) return;
  clearInterval(rotationTimer);
  rotationTimer = null;
  const layers = [...container.querySelectorAll('.home-bg-layer')];
  if (layers.length > 0) {
    const order = shuffledOrder(layers.length);
    let shown = 0;
    let fading = null;
    showLayer(layers[order[shown]]);
    if (layers.length > 1) {
      rotationTimer = setInterval(() => {
        const going = layers[order[shown]];
        hideLayer(going, fading);
        fading = going;
        shown = (shown + 1) % order.length;
        showLayer(layers[order[shown]]);
      }, BACKGROUND_ROTATION_MS);
    }
  }
  container.classList.add('initialized');
  byId('header-backdrop-home')?.classList.add('initialized');
}

// --- player count --------------------------------------------------------------------------------

export function animateNumber(element, target, duration = COUNT_UP_MS) {
  cancelAnimationFrame(countUpFrame);
  const start = performance.now();
  const step = (now) => {
    const t = duration > 0 ? (now - start) / duration : 1;
    element.textContent = String(countUpValue(target, t));
    if (t < 1) countUpFrame = requestAnimationFrame(step);
  };
  countUpFrame = requestAnimationFrame(step);
}

export async function loadPlayerCount() {
  let players = null;
  try {
    players = readPlayerCount(await native.invoke('fetch_player_count'));
  } catch (error) {
    logFailure('Reading the player count')(error);
  }
  const element = byId('player-count');
  if (!element) return;
  if (players === null) {
    cancelAnimationFrame(countUpFrame);
    element.textContent = '--';
  } else {
    animateNumber(element, players);
  }
}

// --- news ----------------------------------------------------------------------------------------

function newsLink(item) {
  const link = document.createElement('a');
  link.className = 'news-item';
  link.href = localizeForumLink(item.link, App.currentLanguage);
  link.target = '_blank';
  link.rel = 'noopener noreferrer';
  link.textContent = item.title;
  return link;
}

export async function loadNewsFeed() {
  const list = byId('news-feed-list');
  let items = null;
  try {
    items = readNewsItems(await native.invoke('fetch_news_feed'));
  } catch (error) {
    logFailure('Reading the news')(error);
  }
  if (!list) return;
  if (items === null) {
    list.textContent = 'Unable to load news';
  } else if (items.length === 0) {
    list.textContent = 'No news available';
  } else {
    list.replaceChildren(...items.map(newsLink));
  }
}

// --- the start-page news file --------------------------------------------------------------------

// The JSON of an address on the service's hosts, or undefined when it cannot be had.
export async function fetchData(address) {
  try {
    const answer = await native.httpGet(address);
    if (answer?.status < HTTP_OK_FIRST || answer?.status > HTTP_OK_LAST) {
      throw `HTTP error! status: ${answer?.status}`;
    }
    return JSON.parse(answer.body);
  } catch (error) {
    console.warn(`Reading ${address} failed:`, String(error));
    return undefined;
  }
}

function applyStartPage(content) {
  const notice = byId('maintenance-container');
  const noticeText = byId('NewsWartungTextId');
  if (notice && noticeText) {
    notice.classList.toggle('show', content.maintenance);
    noticeText.textContent = content.maintenance ? content.maintenanceText : '';
  }
  content.cards.forEach((card, index) => {
    const number = index + 1;
    if (card.hasImage) {
      if (card.image) byId(`AdImgBg${number}`).style.backgroundImage = cssUrl(card.image);
      byId(`AdTextId${number}`).textContent = card.text;
    }
    if (card.link) {
      byId(`AdImgId${number}Href`).href = localizeForumLink(card.link, App.currentLanguage);
    }
  });
}

export async function LoadStartPage() {
  // One refresh for the page's life, however often the start page loads.
  if (playerCountTimer === null) {
    playerCountTimer = setInterval(() => loadPlayerCount(), PLAYER_COUNT_REFRESH_MS);
  }
  loadPlayerCount();
  loadNewsFeed();
  const content = readStartPage(await fetchData(START_PAGE_URL));
  if (content && byId('home-page')) applyStartPage(content);
}

// Links of the home page open in the system browser; only http(s) ones are followed.
export function wireHomeLinks(page) {
  page.addEventListener('click', (event) => {
    const link = event.target instanceof Element ? event.target.closest('a[href]') : null;
    if (!link || !page.contains(link)) return;
    event.preventDefault();
    const address = link.getAttribute('href');
    if (/^https?:\/\//i.test(address)) {
      openExternal(address).catch(logFailure('Opening a link'));
    }
  });
}
