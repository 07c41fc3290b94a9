// Rules for the home page's content from outside (the news feed, the player count, the
// start-page news file): what is shown and which addresses are followed. Pure functions.

export const MAX_NEWS_ITEMS = 5;
const PROMO_SIDES = ['left', 'mid', 'right'];

function parsed(text) {
  try {
    return typeof text === 'string' ? JSON.parse(text) : text;
  } catch {
    return undefined;
  }
}

function parseUrl(value) {
  if (typeof value !== 'string' || value === '') return null;
  try {
    return new URL(value);
  } catch {
    return null;
  }
}

// A link the page may follow: http(s) only; anything else (javascript:, data:, file:, text that
// is no address) becomes "#".
export function safeLink(value) {
  const url = parseUrl(value);
  return url && (url.protocol === 'https:' || url.protocol === 'http:') ? url.href : '#';
}

// A picture address the page may show as a background: https only, else null.
export function safeImageUrl(value) {
  const url = parseUrl(value);
  return url && url.protocol === 'https:' ? url.href : null;
}

// The CSS value of a background picture; the address is quoted as a CSS string.
export function cssUrl(address) {
  return `url(${JSON.stringify(address)})`;
}

// The news answer's first items as {title, link}; null when the answer is not a list.
export function readNewsItems(text) {
  const items = parsed(text);
  if (!Array.isArray(items)) return null;
  return items.slice(0, MAX_NEWS_ITEMS).map((item) => ({
    title: typeof item?.title === 'string' && item.title !== '' ? item.title : 'Untitled',
    link: safeLink(item?.link),
  }));
}

// The number of players in a player-count answer, or null when it has none.
export function readPlayerCount(text) {
  const answer = parsed(text);
  const players = answer?.latest?.players;
  const number = typeof players === 'string' && players.trim() !== '' ? Number(players) : players;
  return typeof number === 'number' && Number.isFinite(number) && number >= 0
    ? Math.round(number)
    : null;
}

// The start-page news file read into what the page shows: the maintenance notice and, per card
// (1 to 3), the picture, title and link it brings (a missing or refused one stays null).
export function readStartPage(text) {
  const file = parsed(text);
  if (file === null || typeof file !== 'object' || Array.isArray(file)) return null;
  const asText = (value) => (typeof value === 'string' ? value : '');
  return {
    maintenance: Boolean(file.WARTUNG_enabled),
    maintenanceText: asText(file.WARTUNG_info_text),
    cards: PROMO_SIDES.map((side) => {
      const image = asText(file[`Advertisement_${side}_img_url`]);
      const link = asText(file[`Advertisement_${side}_img_link_url`]);
      return {
        image: image === '' ? null : safeImageUrl(image),
        hasImage: image !== '',
        text: asText(file[`Advertisement_${side}_text`]),
        link: link === '' ? null : safeLink(link),
      };
    }),
  };
}

// 0..count-1 in the order of a Fisher-Yates shuffle drawn with `random` (0 <= r < 1).
export function shuffledOrder(count, random = Math.random) {
  const order = Array.from({length: count}, (_, index) => index);
  for (let i = count - 1; i > 0; i--) {
    const j = Math.floor(random() * (i + 1));
    [order[i], order[j]] = [order[j], order[i]];
  }
  return order;
}

// The number shown at fraction t (0..1) of counting up to `target`: ease-out cubic.
export function countUpValue(target, t) {
  const done = Math.min(1, Math.max(0, t));
  return Math.round(target * (1 - (1 - done) ** 3));
}
