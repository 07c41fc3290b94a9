// The website's token sign-in as it comes back to the launcher: the token exchanged for the
// account, the account saved and made active, then the action the sign-in was started for (a
// launch) or the sign-in's update check.

import * as AccountManager from './accountManager.js';
import {
  closeAddAccountModal,
  DEFAULT_PROVIDER,
  storeAuthInfo,
  takePendingOAuthAction,
  updateAccountDisplay,
} from './accounts.js';
import {updateUIBasedOnPrivileges} from './hashFile.js';
import {ensureHomeShown} from './home.js';
import {LoadStartPage} from './homeContent.js';
import {handleLaunchGame} from './launch.js';
import * as native from './native.js';
import {App} from './page.js';
import {updateLaunchButtonState} from './status.js';
import {showUpdateNotification} from './toast.js';
import {initializeAndCheckUpdates} from './updateCheck.js';
import {readTokenAnswer} from './utils/signIn.js';
import {getUpdateErrorMessage} from './utils/updateState.js';

export async function handleOAuthCallback(token, provider) {
  if (!token || typeof token !== 'string') return;
  try {
    const record = readTokenAnswer(await native.invoke('exchange_oauth_token', {token}));
    await storeAuthInfo(record, record.UserName);
    const userNo = String(record.UserNo);
    const method = provider || DEFAULT_PROVIDER;
    if (AccountManager.getAccount(userNo)) {
      AccountManager.updateAccountAuthMethod(userNo, 'oauth', method);
    } else {
      AccountManager.addAccount({
        userNo,
        userName: record.UserName,
        credentials: null,
        authMethod: 'oauth',
        provider: method,
      });
    }
    AccountManager.setActiveAccountId(userNo);
    closeAddAccountModal();
    const action = takePendingOAuthAction();
    updateUIBasedOnPrivileges();
    if (action === 'launch') {
      updateAccountDisplay();
      updateLaunchButtonState();
      await handleLaunchGame();
    } else {
      updateAccountDisplay();
      await initializeAndCheckUpdates(true);
      if (App.Router.currentRoute !== 'home') await ensureHomeShown();
      LoadStartPage();
    }
  } catch (error) {
    takePendingOAuthAction();
    showUpdateNotification(
      'error',
      'Login Failed',
      getUpdateErrorMessage(error, 'OAuth login failed. Please try again.'),
    );
  }
}
