// What the status area shows for a state record (docs/update-flow.md has it as a table). The
// update flow and the sign-in write the state; the redraw draws this view of it and nothing else
// draws the status area. Pure: no page, no bridge, no clock.

// The face the flow last asked for (`statusFace`: "resting", "checking", "downloading" or
// "error"), as the mode and flags leave it: outside a check, a download display that is wanted
// shows (paused or not) unless a failure is shown, and one that is no longer wanted goes away
// without another face in its place.
function shownFace(state) {
  const mode = state.currentUpdateMode;
  const face = state.statusFace;
  if (mode === 'file_check') return face;
  if (!isDownloadWanted(state)) return face === 'downloading' ? 'none' : face;
  if (state.updateError) return face;
  return 'downloading';
}

export function isDownloadWanted(state) {
  const mode = state.currentUpdateMode;
  return Boolean(state.isUpdateAvailable) && (mode === 'download' || mode === 'paused');
}

// panel: which of the status area's panels is shown ("login-required", "ready", "checking",
// "downloading", "error", or "none"); paused: the download panel's paused look; pauseButton:
// "hidden", "pause" or "resume"; percentShown and speedShown: the download display's percent
// and speed.
export function statusView(state) {
  const mode = state.currentUpdateMode;
  const face = shownFace(state);
  const wanted = isDownloadWanted(state);
  let panel = face;
  if (face === 'resting') panel = state.isAuthenticated ? 'ready' : 'login-required';
  let pauseButton = 'hidden';
  if (wanted && mode !== 'file_check') pauseButton = mode === 'paused' ? 'resume' : 'pause';
  return {
    panel,
    paused: panel === 'downloading' && mode === 'paused',
    pauseButton,
    percentShown: Boolean(state.isUpdateAvailable) && mode !== 'ready' && !state.updateError,
    speedShown: mode === 'download',
  };
}

// A progress bar's move of fewer pixels than this is drawn in steps over its 300 ms; a longer
// one eases.
export const EASED_MOVE_PX = 8;
// The least a step of such a move draws. Each frame the bar draws costs the window a repaint of
// its own (a few milliseconds of the processor in all), and a bar that gains a few pixels at a
// time looks the same whether they come at once or one by one.
export const BAR_STEP_PX = 4;

// The steps of a progress bar's move from `fromPercent` to `toPercent` of a track `trackPx`
// wide: 0 for a long move, which eases over its 300 ms; else the steps of at least `BAR_STEP_PX`
// in which a short move is drawn. A download's progress moves the bar a few pixels twice a
// second; eased, each move would redraw it in every frame of the 300 ms. The first step shows at
// once, in the frame that draws the texts of the same progress event, and the others at even
// intervals of the 300 ms (n steps at 0, 300/n, ... ms), so a move of up to `BAR_STEP_PX` costs
// no frame of its own.
export function barSteps(fromPercent, toPercent, trackPx) {
  const pixels = (Math.abs(toPercent - fromPercent) * trackPx) / 100;
  if (!(pixels < EASED_MOVE_PX)) return 0;
  return Math.max(1, Math.ceil(pixels / BAR_STEP_PX));
}

// Whether a progress bar's move from `fromPercent` to `toPercent` of a track `trackPx` pixels
// wide shows. The bar is drawn in whole pixels, so a move that ends on the pixel it started on
// changes nothing the player sees and is not written: it would redraw the window for nothing
// (a download of many gigabytes moves the bar a fraction of a pixel per progress event). The
// bar never lags its value by more than a pixel; its ends always show, and a track without
// pixels (hidden) takes every value.
export function barMoves(fromPercent, toPercent, trackPx) {
  if (fromPercent === toPercent) return false;
  if (!(trackPx > 0) || toPercent <= 0 || toPercent >= 100) return true;
  const pixel = (percent) => Math.round((percent * trackPx) / 100);
  return pixel(fromPercent) !== pixel(toPercent);
}
