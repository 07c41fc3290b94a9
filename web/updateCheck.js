// The update check's entry point: once after start-up and once after each sign-in, on the home
// page, after the welcome of a first start.

import {ensureHomeShown} from './home.js';
import {logFailure} from './native.js';
import {App} from './page.js';
import {checkFirstLaunch} from './settings.js';
import {hideCheckingState, setState} from './status.js';
import {checkForUpdates, NO_TEXT} from './updateFlow.js';
import {showFirstLaunchModal} from './welcome.js';

// The check after start-up (isLogin false) and after each sign-in (isLogin true), once each.
export async function initializeAndCheckUpdates(isLogin) {
  const performed = isLogin ? 'updateCheckPerformedOnLogin' : 'updateCheckPerformedOnRefresh';
  if (App.state[performed]) {
    hideCheckingState();
    return;
  }
  try {
    await ensureHomeShown();
    if (checkFirstLaunch()) {
      // The welcome dialog comes first; the check follows once a game folder is saved.
      showFirstLaunchModal();
      return;
    }
    await checkForUpdates();
    setState({[performed]: true});
  } catch (error) {
    logFailure('The update check', NO_TEXT)(error);
    setState({currentUpdateMode: 'error', updateError: true, isCheckingForUpdates: false});
    hideCheckingState();
  }
}
