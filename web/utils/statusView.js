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
