// Start-up against the stand-in native side: the order of its steps, a first launch, no file
// server, the stored sign-in handed over, the saved account chosen, and the sign-in link poll.

import assert from 'node:assert/strict';
import {describe, test} from 'node:test';

import {
  deferred,
  errorsIn,
  FakeNative,
  readJson,
  settleBridge,
  until,
} from '../page/support/harness.mjs';

import {flowSuite, PLAYER} from './support/flow.mjs';

const {withFlow} = flowSuite();
const T = readJson('web/translations.json').EUR;

// How many welcome dialogs the page shows.
const welcomes = (page) =>
  page.evaluate(() => document.querySelectorAll('#first-launch-modal').length);
const kavoCalls = (native) =>
  native.calls.filter((call) => call.channel === 'kavo').map((call) => call.name);

describe('start-up', () => {
  test('the steps run in order, the events are subscribed, and one check runs', async () => {
    const native = new FakeNative();
    await withFlow({native}, async ({page, frame, console}) => {
      await native.waitForCall('get_files_to_update');
      await until(
        page,
        () => ['complete', 'ready'].includes(window.App.state.currentUpdateMode),
        'the check',
        {step: frame},
      );
      assert.deepEqual(kavoCalls(native), [
        'get_pending_deep_link',
        'set_logging',
        'get_language_from_config',
        'get_game_path_from_config', // the home set-up
        'get_game_status',
        'is_debug',
        'set_auth_info',
        'fetch_player_count', // the home content
        'fetch_news_feed',
        'check_server_connection',
        'get_game_path_from_config', // the home set-up again, before the check
        'get_game_status',
        'get_files_to_update',
      ]);
      assert.deepEqual(native.callsOf('set_logging')[0].args, {enabled: false});
      assert.deepEqual(native.callsOf('set_auth_info')[0].args, {
        authKey: 'auth-key-42',
        userName: 'Aria',
        userNo: 42,
        characterCount: '3',
      });
      assert.equal(await page.evaluate(() => window.App.subscriptions.length), 10);
      assert.equal(await page.evaluate(() => sessionStorage.getItem('active_account_id')), '42');
      assert.equal(await page.textContent('#account-name'), 'Aria');
      assert.deepEqual(errorsIn(console), []);
    });
  });

  test('a first launch shows the welcome instead of a check; signed out, LAUNCH stays off', async () => {
    for (const connected of [true, false]) {
      const native = new FakeNative({commands: {check_server_connection: () => connected}});
      await withFlow({native, storage: {}}, async ({page, frame}) => {
        await settleBridge(page);
        await frame();
        assert.equal(await welcomes(page), connected ? 1 : 0, `connected: ${connected}`);
        assert.equal(native.callsOf('get_files_to_update').length, 0);
        assert.equal(native.callsOf('set_auth_info').length, 0);
        assert.equal(native.callsOf('get_game_path_from_config').length, 0, 'no folder yet');
        assert.deepEqual(
          await page.evaluate(() =>
            [...document.querySelectorAll('.status-state.active')].map((e) => e.id),
          ),
          ['status-login-required'],
        );
        assert.equal(
          await page.textContent('#status-login-required .status-text'),
          T.LOGIN_REQUIRED,
        );
        assert.equal(await page.isDisabled('#launch-game-btn'), true);
        assert.equal(await page.textContent('#account-name'), 'Not logged in');
      });
    }
  });

  test('no file server: the dialog keeps its error and no check runs', async () => {
    const native = new FakeNative({
      commands: {
        check_server_connection: () => {
          throw 'unreachable';
        },
      },
    });
    await withFlow({native}, async ({page, frame}) => {
      await page.waitForSelector('#loading-actions', {state: 'visible'});
      await settleBridge(page);
      await frame();
      assert.equal(native.callsOf('get_files_to_update').length, 0);
      assert.deepEqual(
        await page.evaluate(() =>
          [...document.querySelectorAll('.status-state.active')].map((e) => e.id),
        ),
        ['status-ready'],
      );
      assert.equal(await page.isDisabled('#launch-game-btn'), false);
    });
  });

  test('a failing step of the home set-up does not leave the status area checking', async () => {
    const native = new FakeNative({
      commands: {
        get_game_status: () => {
          throw 'command get_game_status not found';
        },
        get_game_path_from_config: () => {
          throw 'Failed to read config: no such file';
        },
      },
    });
    await withFlow({native}, async ({page, frame}) => {
      await native.waitForCall('get_files_to_update');
      await until(
        page,
        () => ['complete', 'ready'].includes(window.App.state.currentUpdateMode),
        'the check',
        {step: frame},
      );
      await frame();
      const active = await page.evaluate(() =>
        [...document.querySelectorAll('.status-state.active')].map((e) => e.id),
      );
      assert.deepEqual(active, ['status-ready']);
      assert.equal(await page.textContent('#status-string'), T.READY_TO_PLAY);
      // The folder's failure reached the player in a message dialog.
      const dialog = native.callsOf('dialog.message')[0];
      assert.equal(
        dialog.args.text,
        `${T.GAME_PATH_LOAD_ERROR} Failed to read config: no such file`,
      );
      assert.equal(dialog.args.title, T.ERROR);
    });
  });

  test('stored sign-in data is handed over only when it is complete and the number is whole', async () => {
    // The rule itself is tabled in the unit tests; here, that start-up follows it.
    const cases = [
      {name: 'letters after digits', change: {userNo: '12abc'}},
      {name: 'no character count', change: {characterCount: ''}},
    ];
    for (const {name, change} of cases) {
      const native = new FakeNative();
      await withFlow({native, storage: {...PLAYER, ...change}}, async ({page}) => {
        await native.waitForCall('check_server_connection');
        await settleBridge(page);
        assert.equal(native.callsOf('set_auth_info').length, 0, name);
      });
    }
  });

  test('a new window takes the saved account used last', async () => {
    const accounts = [
      {userNo: '5', userName: 'Old', credentials: null, lastUsed: 5, authMethod: 'oauth'},
      {userNo: '9', userName: 'Recent', credentials: null, lastUsed: 9, authMethod: 'oauth'},
      {userNo: '7', userName: 'Never', credentials: null, authMethod: 'oauth'},
    ];
    await withFlow(
      {storage: {...PLAYER, kavo_accounts: JSON.stringify(accounts)}},
      async ({page}) => {
        assert.equal(await page.evaluate(() => sessionStorage.getItem('active_account_id')), '9');
        assert.equal(await page.textContent('#account-name'), 'Recent');
      },
    );
  });
});

// The tokens the page gave the token sign-in to exchange, and the provider an account was saved
// with.
const exchanged = (native) => native.callsOf('exchange_oauth_token').map((call) => call.args.token);
const savedProvider = (page, userNo) =>
  page.evaluate(
    (wanted) =>
      JSON.parse(localStorage.getItem('kavo_accounts')).find((a) => a.userNo === wanted)?.provider,
    userNo,
  );

describe('sign-in link', () => {
  test('a link from the command line is handed to the token sign-in once; focus asks again', async () => {
    const native = new FakeNative();
    const answers = ['kavoquellmoor://auth?token=tok%2B1&provider=discord', null];
    native.on('get_pending_deep_link', () => answers.shift() ?? null);
    native.on('exchange_oauth_token', () =>
      JSON.stringify({authKey: 'tk-9', userName: 'Cale', userNo: 9, permission: 1, privilege: 0}),
    );
    await withFlow({native}, async ({page, frame}) => {
      await until(
        page,
        () => sessionStorage.getItem('active_account_id') === '9',
        'the token sign-in',
        {step: frame},
      );
      assert.deepEqual(exchanged(native), ['tok+1']);
      assert.equal(await savedProvider(page, '9'), 'discord');
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await native.waitForCall('get_pending_deep_link', 2);
      await settleBridge(page);
      assert.deepEqual(exchanged(native), ['tok+1']);
    });
  });

  test('links of another form, and a failing poll, are dropped', async () => {
    const answers = [
      'kavoquellmoor://other?token=t',
      'kavoquellmoor://auth',
      'https://auth?token=t',
      42,
      deferred(),
    ];
    answers[4].reject('bridge gone');
    const native = new FakeNative();
    native.on('get_pending_deep_link', () => {
      const next = answers.shift();
      return next?.promise ?? next;
    });
    await withFlow({native}, async ({page}) => {
      for (let poll = 2; poll <= 5; poll++) {
        await page.evaluate(() => window.dispatchEvent(new Event('focus')));
        await native.waitForCall('get_pending_deep_link', poll);
      }
      await settleBridge(page);
      assert.deepEqual(exchanged(native), []);
    });
  });
});
