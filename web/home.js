// The home route: its set-up once the router has put the fragment in place, and the wait for
// it that the update check and the token sign-in use.

import {checkAuthentication} from './accounts.js';
import {byId} from './dom.js';
import {updateUIBasedOnPrivileges} from './hashFile.js';
import {initBackgroundCarousel, wireHomeLinks} from './homeContent.js';
import {handleLaunchGame, updateGameStatus} from './launch.js';
import {App} from './page.js';
import {applyServiceLinks} from './serviceLinks.js';
import {checkFirstLaunch, loadGamePath} from './settings.js';
import {initializeStatusUI, updateUI} from './status.js';
import {togglePauseResume} from './updateFlow.js';

const HOME_POLL_MS = 100;
const HOME_WAIT_MAX_MS = 10000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The home route's set-up, run by the router once the fragment is in place and again
// whenever the update flow makes sure the home page is shown.
export async function initHome() {
  initializeStatusUI();
  App.launchButton = byId('launch-game-btn');
  App.statusText = byId('status-string');
  const page = byId('home-page');
  // Once per loaded fragment: a fragment loaded again comes without listeners.
  if (page && !page.dataset.wired) {
    page.dataset.wired = 'true';
    initBackgroundCarousel();
    applyServiceLinks(page);
    wireHomeLinks(page);
    App.launchButton?.addEventListener('click', () => handleLaunchGame());
    byId('btn-pause-resume')?.addEventListener('click', () => togglePauseResume());
  }
  if (!checkFirstLaunch()) await loadGamePath();
  await updateGameStatus();
  updateUIBasedOnPrivileges();
  updateUI();
  checkAuthentication();
}

// Waits for the home fragment (at most HOME_WAIT_MAX_MS, then goes on anyway) and sets it
// up again.
export async function ensureHomeShown() {
  if (App.Router.currentRoute !== 'home') await App.Router.navigate('home');
  for (let waited = 0; !byId('home-page') && waited < HOME_WAIT_MAX_MS; waited += HOME_POLL_MS) {
    await sleep(HOME_POLL_MS);
  }
  await initHome();
}
