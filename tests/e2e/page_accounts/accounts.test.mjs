// The accounts menu against the stand-in native side: adding password accounts (and what the
// website may answer), switching, removing, signing out, the token sign-in, and moving the
// passwords of older launchers into the protected store. No password may stay in web storage.

import assert from 'node:assert/strict';
import {describe, test} from 'node:test';

import {callModule, deferred, FakeNative, settleBridge, until} from '../page/support/harness.mjs';

import {flowSuite, snapshot} from '../page_flow/support/flow.mjs';

const {withFlow} = flowSuite();

const HOSTILE_NAME = '<img src=x onerror="window.__pwned=1">';

function loginAnswer(userNo, {authKey = `key-${userNo}`, characterCount = '2'} = {}) {
  return JSON.stringify({
    Msg: 'success',
    Return: {AuthKey: authKey, UserNo: userNo, CharacterCount: characterCount},
  });
}

// A protected store kept in the test: userNo -> {u, p}.
function secretStore(native, entries = {}) {
  const store = new Map(Object.entries(entries));
  native.on('store_saved_credentials', ({userNo, userName, password}) => {
    store.set(userNo, {u: userName, p: password});
  });
  native.on('read_saved_credentials', ({userNo}) => store.get(userNo) ?? null);
  native.on('delete_saved_credentials', ({userNo}) => {
    store.delete(userNo);
  });
  return store;
}

function passwordAccount(userNo, userName, lastUsed) {
  return {userNo, userName, credentials: true, lastUsed};
}

// Two saved password accounts, Aria (42) used last, and Bren (7).
const TWO_ACCOUNTS = {
  isFirstLaunch: 'false',
  kavo_accounts: JSON.stringify([
    passwordAccount('42', 'Aria', 9),
    passwordAccount('7', 'Bren', 5),
  ]),
};
const TWO_SECRETS = {42: {u: 'Aria', p: 'aria-pw'}, 7: {u: 'Bren', p: 'bren-pw'}};

function withAccounts(native, body, storage = TWO_ACCOUNTS) {
  native.on('login', ({username}) => loginAnswer(username === 'Bren' ? 7 : 42));
  return withFlow({native, storage}, async (launcher) => {
    await settleBridge(launcher.page);
    await launcher.frame();
    await body(launcher);
  });
}

// Everything web storage holds, as one text.
const webStorage = (page) =>
  page.evaluate(() => JSON.stringify({local: {...localStorage}, session: {...sessionStorage}}));

async function openMenu(page) {
  await page.click('#account-btn');
  await page.waitForSelector('#account-dropdown:not(.hidden)');
}

async function addAccount(page, username, password) {
  await openMenu(page);
  await page.click('#account-add-btn');
  await page.fill('#add-account-username', username);
  await page.fill('#add-account-password', password);
  await page.click('#add-account-submit');
}

const accountsList = (page) =>
  page.evaluate(() => JSON.parse(localStorage.getItem('kavo_accounts') ?? '[]'));
const rowNames = (page) => page.locator('#account-list .account-item-name').allTextContents();
const toast = (page) =>
  page.evaluate(() =>
    document.getElementById('update-toast').classList.contains('show')
      ? [
          document.getElementById('toast-title').textContent,
          document.getElementById('toast-subtitle').textContent,
        ]
      : null,
  );

describe('adding an account', () => {
  test('a password account is added, signed in and its password goes to the protected store', async () => {
    const native = new FakeNative();
    const store = secretStore(native);
    await withAccounts(native, async ({page, frame}) => {
      await addAccount(page, '  Cato  ', 'sécret pw');
      await until(
        page,
        () => document.getElementById('add-account-modal').classList.contains('hidden'),
        'the dialog to close',
        {step: frame},
      );
      assert.deepEqual(native.callsOf('login').at(-1).args, {
        username: 'Cato',
        password: 'sécret pw',
      });
      assert.deepEqual(store.get('42'), {u: 'Cato', p: 'sécret pw'}, 'the answer named 42');
      assert.deepEqual(native.callsOf('set_auth_info').at(-1).args, {
        authKey: 'key-42',
        userName: 'Cato',
        userNo: 42,
        characterCount: '2',
      });
      // 42 was saved already: its password is replaced, no second entry appears.
      assert.deepEqual(
        (await accountsList(page)).map((a) => [a.userNo, a.credentials]),
        [
          ['42', true],
          ['7', true],
        ],
      );
      assert.equal(await page.textContent('#account-name'), 'Aria');
      assert.deepEqual(await toast(page), ['Account Added', 'Cato']);
      assert.doesNotMatch(await webStorage(page), /sécret|aria-pw/);
    });
  });

  test('a new account is appended and becomes active', async () => {
    const native = new FakeNative();
    const store = secretStore(native, TWO_SECRETS);
    await withAccounts(native, async ({page, frame}) => {
      native.on('login', () => loginAnswer(1234, {characterCount: 5}));
      await addAccount(page, 'Dara', 'dara-pw');
      await until(
        page,
        () => sessionStorage.getItem('active_account_id') === '1234',
        'the switch',
        {step: frame},
      );
      assert.deepEqual(store.get('1234'), {u: 'Dara', p: 'dara-pw'});
      const added = (await accountsList(page)).at(-1);
      assert.deepEqual(
        {...added, lastUsed: 0},
        {userNo: '1234', userName: 'Dara', credentials: true, lastUsed: 0},
      );
      assert.equal(await page.textContent('#account-name'), 'Dara');
      assert.equal(native.callsOf('set_auth_info').at(-1).args.characterCount, '5');
      await openMenu(page);
      assert.deepEqual(await rowNames(page), ['Aria', 'Bren']);
      await snapshot(page, 'accounts-menu.png');
    });
  });

  test('two quick Enters in the password field sign in once', async () => {
    const native = new FakeNative();
    secretStore(native, TWO_SECRETS);
    await withAccounts(native, async ({page, frame}) => {
      const answer = deferred();
      native.on('login', () => answer.promise);
      const logins = native.callsOf('login').length;
      const handovers = native.callsOf('set_auth_info').length;
      await openMenu(page);
      await page.click('#account-add-btn');
      await page.fill('#add-account-username', 'Dara');
      await page.fill('#add-account-password', 'dara-pw');
      await page.press('#add-account-password', 'Enter');
      await page.press('#add-account-password', 'Enter');
      await settleBridge(page);
      assert.equal(native.callsOf('login').length, logins + 1);

      answer.resolve(loginAnswer(1234));
      await until(
        page,
        () => document.getElementById('add-account-modal').classList.contains('hidden'),
        'the dialog to close',
        {step: frame},
      );
      await settleBridge(page);
      assert.equal(native.callsOf('login').length, logins + 1);
      assert.equal(native.callsOf('set_auth_info').length, handovers + 1);
      assert.deepEqual(await toast(page), ['Account Added', 'Dara']);
    });
  });

  test('what the dialog shows when the sign-in does not succeed', async () => {
    const cases = [
      {
        name: 'empty password',
        user: 'Cato',
        password: '',
        login: null,
        error: 'Please enter username and password',
      },
      {
        name: 'blank name',
        user: '   ',
        password: 'pw',
        login: null,
        error: 'Please enter username and password',
      },
      {
        name: 'website message',
        user: 'Cato',
        password: 'pw',
        login: () => JSON.stringify({Msg: 'Wrong password'}),
        error: 'Wrong password',
      },
      {
        name: 'no message',
        user: 'Cato',
        password: 'pw',
        login: () => JSON.stringify({Return: null}),
        error: 'Login failed',
      },
      {
        name: 'rejection',
        user: 'Cato',
        password: 'pw',
        login: () => {
          throw 'Network unreachable';
        },
        error: 'Network unreachable',
      },
      {
        name: 'markup in the message',
        user: 'Cato',
        password: 'pw',
        login: () => JSON.stringify({Msg: HOSTILE_NAME}),
        error: HOSTILE_NAME,
      },
      {
        name: 'success without a user number',
        user: 'Cato',
        password: 'pw',
        login: () => loginAnswer('abc'),
        error: 'Login failed',
      },
    ];
    const native = new FakeNative();
    const store = secretStore(native);
    await withAccounts(native, async ({page, frame}) => {
      for (const c of cases) {
        const before = native.callsOf('login').length;
        if (c.login) native.on('login', c.login);
        await addAccount(page, c.user, c.password);
        await until(
          page,
          () =>
            !document.getElementById('add-account-error').classList.contains('hidden') &&
            !document.getElementById('add-account-submit').disabled,
          c.name,
          {step: frame},
        );
        assert.equal(await page.textContent('#add-account-error'), c.error, c.name);
        assert.equal(native.callsOf('login').length, before + (c.login ? 1 : 0), c.name);
        await page.click('#add-account-cancel');
      }
      assert.equal(store.size, 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.equal((await accountsList(page)).length, 2);
      await page.click('#account-btn');
      await page.click('#account-add-btn');
      await snapshot(page, 'add-account-dialog.png');
    });
  });
});

describe('switching and removing', () => {
  test('a switch signs the other account in with its saved password', async () => {
    const native = new FakeNative();
    secretStore(native, TWO_SECRETS);
    await withAccounts(native, async ({page, frame}) => {
      assert.equal(await page.textContent('#account-name'), 'Aria');
      await openMenu(page);
      assert.deepEqual(await rowNames(page), ['Bren']);
      await page.click('#account-list .account-dropdown-item');
      await until(
        page,
        () => document.getElementById('account-name').textContent === 'Bren',
        'the switch',
        {step: frame},
      );
      assert.deepEqual(native.callsOf('read_saved_credentials').at(-1).args, {userNo: '7'});
      assert.deepEqual(native.callsOf('login').at(-1).args, {
        username: 'Bren',
        password: 'bren-pw',
      });
      assert.equal(await page.evaluate(() => localStorage.getItem('userNo')), '7');
      assert.doesNotMatch(await webStorage(page), /bren-pw|aria-pw/);
    });
  });

  test('a refused or unreadable saved password', async () => {
    const cases = [
      {
        name: 'refused',
        login: () => JSON.stringify({Msg: 'Wrong password'}),
        toast: ['Login Failed', 'Please re-enter your password'],
        dialog: 'Bren',
      },
      {
        name: 'unreadable',
        read: () => {
          throw 'The keyring is locked';
        },
        toast: ['KavoLauncher Error', 'Failed to switch account'],
        dialog: null,
      },
    ];
    for (const c of cases) {
      const native = new FakeNative();
      secretStore(native, TWO_SECRETS);
      await withAccounts(native, async ({page, frame}) => {
        if (c.login) native.on('login', c.login);
        if (c.read) native.on('read_saved_credentials', c.read);
        await page.evaluate(() => window.App.switchAccount('7'));
        await frame();
        assert.deepEqual(await toast(page), c.toast, c.name);
        const dialogShown = await page.isVisible('#add-account-modal');
        assert.equal(dialogShown, c.dialog !== null, c.name);
        if (c.dialog) assert.equal(await page.inputValue('#add-account-username'), c.dialog);
      });
    }
  });

  test('removing the active account switches to the first one left, the last signs out', async () => {
    const native = new FakeNative();
    const store = secretStore(native, TWO_SECRETS);
    const storage = {
      ...TWO_ACCOUNTS,
      kavo_accounts: JSON.stringify([
        passwordAccount('42', HOSTILE_NAME, 9),
        passwordAccount('7', 'Bren', 5),
      ]),
    };
    await withAccounts(
      native,
      async ({page, frame}) => {
        assert.equal(await page.textContent('#account-name'), HOSTILE_NAME);
        // The drop-down lists the other accounts; another window may remove this one, so
        // the dialog is opened for it directly.
        await page.evaluate(() => {
          const [first] = JSON.parse(localStorage.getItem('kavo_accounts'));
          window.App.openDeleteAccountModal(first);
        });
        assert.equal(
          await page.textContent('#delete-account-modal .dialog-text'),
          `Remove "${HOSTILE_NAME}" from the launcher?`,
        );
        await page.click('#delete-account-confirm');
        await until(
          page,
          () => document.getElementById('account-name').textContent === 'Bren',
          'the switch to Bren',
          {step: frame},
        );
        assert.deepEqual(await toast(page), ['Account Removed', HOSTILE_NAME]);
        assert.equal(store.has('42'), false);
        await page.evaluate(() => {
          const [first] = JSON.parse(localStorage.getItem('kavo_accounts'));
          window.App.openDeleteAccountModal(first);
        });
        await page.click('#delete-account-confirm');
        await until(
          page,
          () => document.getElementById('account-name').textContent === 'Not logged in',
          'signed out',
          {step: frame},
        );
        assert.deepEqual(await accountsList(page), []);
        assert.equal(await page.evaluate(() => window.App.state.isAuthenticated), false);
        assert.equal(await page.evaluate(() => window.__pwned), undefined);
        assert.equal(await page.locator('#root img[src="x"]').count(), 0);
      },
      storage,
    );
  });
});

describe('signing out', () => {
  test('a refused sign-out clears nothing; one sign-out at a time; then every account is listed', async () => {
    const native = new FakeNative();
    secretStore(native, TWO_SECRETS);
    await withAccounts(native, async ({page, frame}) => {
      native.on('handle_logout', () => {
        throw 'busy';
      });
      await page.evaluate(() => window.App.logout());
      assert.equal(await page.evaluate(() => localStorage.getItem('authKey')), 'key-42');
      assert.equal(await page.evaluate(() => sessionStorage.getItem('active_account_id')), '42');

      native.on('handle_logout', () => null);
      const before = native.callsOf('handle_logout').length;
      await page.evaluate(() => Promise.all([window.App.logout(), window.App.logout()]));
      await frame();
      assert.equal(native.callsOf('handle_logout').length, before + 1);
      const left = await page.evaluate(() =>
        [
          'authKey',
          'userName',
          'userNo',
          'characterCount',
          'permission',
          'privilege',
          '_cred',
        ].filter((key) => localStorage.getItem(key) !== null),
      );
      assert.deepEqual(left, []);
      assert.equal(await page.textContent('#account-name'), 'Not logged in');
      assert.equal(await page.isVisible('#logout-link'), false);
      assert.equal(await page.isDisabled('#launch-game-btn'), true);
      await openMenu(page);
      assert.deepEqual(await rowNames(page), ['Aria', 'Bren']);
    });
  });
});

describe('token sign-in', () => {
  const TOKEN_LINK = 'kavoquellmoor://auth?token=tok-1&provider=discord';

  // Starts a window whose first deep-link poll answers the token link; `answer` is the
  // website's exchange answer.
  function withTokenSignIn(answer, body, storage = TWO_ACCOUNTS) {
    const native = new FakeNative();
    secretStore(native, TWO_SECRETS);
    let polls = 0;
    native.on('get_pending_deep_link', () => (polls++ === 0 ? TOKEN_LINK : null));
    native.on('exchange_oauth_token', answer);
    return withAccounts(native, (launcher) => body({...launcher, native}), storage);
  }

  test('a token answer signs in; a saved password account becomes a token account', async () => {
    const answer = () =>
      JSON.stringify({authKey: 'tk-7', userName: 'Bren', userNo: 7, permission: 1, privilege: 3});
    await withTokenSignIn(answer, async ({page, frame, native}) => {
      await until(
        page,
        () => sessionStorage.getItem('active_account_id') === '7',
        'the token account',
        {step: frame},
      );
      assert.deepEqual(native.callsOf('exchange_oauth_token')[0].args, {token: 'tok-1'});
      assert.deepEqual(native.callsOf('set_auth_info').at(-1).args, {
        authKey: 'tk-7',
        userName: 'Bren',
        userNo: 7,
        characterCount: '0',
      });
      const bren = (await accountsList(page)).find((a) => a.userNo === '7');
      assert.equal(bren.authMethod, 'oauth');
      assert.equal(bren.provider, 'discord');
      assert.equal(bren.credentials, true, 'the saved password stays');
      assert.equal(native.callsOf('delete_saved_credentials').length, 0);
      assert.equal(await page.evaluate(() => localStorage.getItem('privilege')), '3');
      assert.equal(await page.isVisible('#generate-hash-file'), true);
      // A later switch back to it signs in with nothing.
      const logins = native.callsOf('login').length;
      await page.evaluate(() => window.App.switchAccount('7'));
      assert.equal(native.callsOf('login').length, logins);
    });
  });

  test('token answers that cannot sign in store nothing', async () => {
    const cases = [
      {
        name: 'no auth key',
        answer: () => JSON.stringify({userNo: 7}),
        text: 'No auth key received',
      },
      {
        name: 'no user number',
        answer: () => JSON.stringify({authKey: 'k', userName: 'x'}),
        text: 'No valid user number received',
      },
      {
        name: 'rejection',
        answer: () => {
          throw 'OAuth exchange failed (401): <b>nope</b>';
        },
        text: 'OAuth exchange failed (401): <b>nope</b>',
      },
      {name: 'not JSON', answer: () => '<html>', text: 'The sign-in answer is not readable'},
    ];
    const native = new FakeNative();
    secretStore(native, TWO_SECRETS);
    let link = null;
    native.on('get_pending_deep_link', () => {
      const pending = link;
      link = null;
      return pending;
    });
    await withAccounts(native, async ({page, frame}) => {
      for (const [index, c] of cases.entries()) {
        native.on('exchange_oauth_token', c.answer);
        await callModule(page, 'toast.js', 'hideUpdateNotification');
        // The website's link arrives; the window looks for it when it gets the focus.
        link = TOKEN_LINK;
        await page.evaluate(() => window.dispatchEvent(new Event('focus')));
        await native.waitForCall('exchange_oauth_token', index + 1);
        await until(
          page,
          () => document.getElementById('update-toast').classList.contains('show'),
          c.name,
          {step: frame},
        );
        assert.equal(await page.textContent('#toast-title'), 'Login Failed', c.name);
        assert.equal(await page.textContent('#toast-subtitle'), c.text, c.name);
        assert.equal(await page.evaluate(() => localStorage.getItem('authKey')), 'key-42', c.name);
        assert.equal((await accountsList(page)).length, 2, c.name);
        assert.doesNotMatch(await webStorage(page), /NaN/, c.name);
      }
    });
  });
});

describe('older launchers', () => {
  const encode = (value) => Buffer.from(JSON.stringify(value)).toString('base64');

  test('a saved sign-in of an older launcher moves into the protected store', async () => {
    const native = new FakeNative();
    const store = secretStore(native);
    const storage = {
      isFirstLaunch: 'false',
      userNo: '42',
      userName: 'Aria',
      _cred: encode({u: 'Aria', p: 'pässwört'}),
    };
    await withAccounts(
      native,
      async ({page}) => {
        assert.deepEqual(store.get('42'), {u: 'Aria', p: 'pässwört'});
        assert.equal(await page.evaluate(() => localStorage.getItem('_cred')), null);
        assert.deepEqual(
          (await accountsList(page)).map((a) => [a.userNo, a.credentials]),
          [['42', true]],
        );
        assert.equal(await page.textContent('#account-name'), 'Aria');
        assert.doesNotMatch(await webStorage(page), /pässwört/);
      },
      storage,
    );
  });

  test('a store that fails leaves the old data where it was', async () => {
    const native = new FakeNative();
    native.on('store_saved_credentials', () => {
      throw 'No secret service';
    });
    const listed = encode({u: 'Bren', p: 'bren-pw'});
    const cases = [
      {isFirstLaunch: 'false', userNo: '42', userName: 'Aria', _cred: encode({u: 'Aria', p: 'x'})},
      {
        isFirstLaunch: 'false',
        kavo_accounts: JSON.stringify([
          {userNo: '7', userName: 'Bren', credentials: listed, lastUsed: 1},
        ]),
      },
    ];
    for (const storage of cases) {
      await withAccounts(
        native,
        async ({page}) => {
          const kept = await page.evaluate(() => ({...localStorage}));
          for (const [key, value] of Object.entries(storage)) {
            if (key === 'kavo_accounts') {
              // Only its use time may change: the window took it as the active account.
              const credentials = (text) => JSON.parse(text).map((account) => account.credentials);
              assert.deepEqual(credentials(kept[key]), credentials(value));
            } else {
              assert.equal(kept[key], value, key);
            }
          }
        },
        storage,
      );
    }
  });
});
