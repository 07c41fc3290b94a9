// Which of this window's running games to forget when the native side counts fewer. The page
// cannot tell which game ended, so the ones launched first go first.

function launchedAt(entry) {
  const at = entry?.launchedAt;
  return typeof at === 'number' && Number.isFinite(at) ? at : 0;
}

// The user numbers to drop from `games` (userNo -> {launchedAt}) so that `nativeCount` remain;
// none when the count is not a whole number of games or not smaller than the page's.
export function entriesToDrop(games, nativeCount) {
  if (!Number.isInteger(nativeCount) || nativeCount < 0) return [];
  const userNos = Object.keys(games);
  if (nativeCount >= userNos.length) return [];
  return userNos
    .sort((a, b) => launchedAt(games[a]) - launchedAt(games[b]))
    .slice(0, userNos.length - nativeCount);
}
