// LAUNCH against the stand-in native side: its rules, the launch with a fresh sign-in, two
// accounts playing at once, the running games kept in step with the native count, and a
// launch that fails.

import assert from 'node:assert/strict';
import {describe, test} from 'node:test';

import {deferred, emit, FakeNative, settleBridge, until} from '../page/support/harness.mjs';

import {flowSuite, snapshot} from '../page_flow/support/flow.mjs';

const {withFlow} = flowSuite();

const ACCOUNTS = {
  isFirstLaunch: 'false',
  kavo_accounts: JSON.stringify([
    {userNo: '42', userName: 'Aria', credentials: true, lastUsed: 9},
    {userNo: '7', userName: 'Bren', credentials: true, lastUsed: 5},
  ]),
};

function standIn() {
  const native = new FakeNative();
  const secrets = {42: {u: 'Aria', p: 'aria-pw'}, 7: {u: 'Bren', p: 'bren-pw'}};
  native.on('read_saved_credentials', ({userNo}) => secrets[userNo] ?? null);
  native.on('login', ({username}) =>
    JSON.stringify({
      Msg: 'success',
      Return: {
        AuthKey: `key-${username}`,
        UserNo: username === 'Bren' ? 7 : 42,
        CharacterCount: '1',
      },
    }),
  );
  return native;
}

// A window of two signed-in password accounts whose start-up check has ended (ready).
function withReady(native, body, storage = ACCOUNTS) {
  return withFlow({native, storage}, async (launcher) => {
    const {page, frame} = launcher;
    // The check has ended once it is complete (or, with frames run, already ready).
    await until(
      page,
      () => ['complete', 'ready'].includes(window.App.state.currentUpdateMode),
      'the check',
      {step: frame},
    );
    await launcher.advance(2000);
    await body(launcher);
  });
}

const running = (page) =>
  page.evaluate(() => Object.keys(JSON.parse(sessionStorage.getItem('running_games') ?? '{}')));
const playing = (page) =>
  page.evaluate(() => document.getElementById('account-status-dot').classList.contains('playing'));

// Waits until this window's running games are exactly `userNos`.
function untilRunning(page, userNos, frame) {
  return until(
    page,
    (want) =>
      JSON.stringify(Object.keys(JSON.parse(sessionStorage.getItem('running_games') ?? '{}'))) ===
      JSON.stringify(want),
    `running games ${userNos}`,
    {arg: userNos, step: frame},
  );
}

async function launch(page, frame) {
  await page.evaluate(() => window.App.handleLaunchGame());
  await frame();
}

describe('launching', () => {
  test('LAUNCH signs in again, starts the game and marks the account as playing', async () => {
    const native = standIn();
    await withReady(native, async ({page, frame, status}) => {
      const logins = native.callsOf('login').length;
      await page.click('#launch-game-btn');
      await native.waitForCall('handle_launch_game');
      await frame();
      assert.deepEqual(
        native
          .callsOf('login')
          .slice(logins)
          .map((c) => c.args),
        [{username: 'Aria', password: 'aria-pw'}],
      );
      const names = native.calls.filter((c) => c.channel === 'kavo').map((c) => c.name);
      assert.deepEqual(names.slice(-3), ['login', 'set_auth_info', 'handle_launch_game']);
      assert.deepEqual(await running(page), ['42']);
      assert.equal(await playing(page), true);
      const shown = await status();
      assert.equal(shown.text, 'In Game');
      assert.equal(shown.launch.disabled, true);
    });
  });

  test('a double click launches once', async () => {
    const native = standIn();
    const held = deferred();
    native.on('handle_launch_game', () => held.promise);
    await withReady(native, async ({page, frame}) => {
      await page.evaluate(() => {
        window.App.handleLaunchGame();
        window.App.handleLaunchGame();
      });
      await native.waitForCall('handle_launch_game');
      held.resolve(null);
      await frame();
      await settleBridge(page);
      assert.equal(native.callsOf('handle_launch_game').length, 1);
    });
  });

  test('a switch during the launch leaves the game with the account that pressed LAUNCH', async () => {
    const native = standIn();
    const held = deferred();
    native.on('handle_launch_game', () => held.promise);
    await withReady(native, async ({page, frame, status}) => {
      await page.evaluate(() => {
        window.App.handleLaunchGame();
      });
      await native.waitForCall('handle_launch_game');
      await page.evaluate(() => window.App.switchAccount('7'));
      held.resolve(null);
      await until(page, () => sessionStorage.getItem('running_games') !== null, 'the launch', {
        step: frame,
      });
      assert.deepEqual(await running(page), ['42']);
      // Bren may play as well.
      assert.equal(await page.textContent('#account-name'), 'Bren');
      assert.equal((await status()).launch.disabled, false);
    });
  });

  test('the rules that refuse a launch', async () => {
    const cases = [
      {
        name: 'signed out',
        storage: {isFirstLaunch: 'false'},
        toast: ['Login required', 'Please log in to play'],
      },
      {
        name: 'update pending',
        prepare: () => window.App.setState({isUpdateAvailable: true}),
        toast: ['Update Required', 'Please wait for the update to complete'],
      },
      {
        name: 'already playing',
        prepare: () =>
          sessionStorage.setItem('running_games', '{"42":{"processId":1,"launchedAt":1}}'),
        toast: ['Already Running', 'This account already has a game running'],
      },
    ];
    for (const c of cases) {
      const native = standIn();
      await withReady(
        native,
        async ({page, frame}) => {
          if (c.prepare) await page.evaluate(c.prepare);
          await launch(page, frame);
          const shown = await page.evaluate(() => [
            document.getElementById('toast-title').textContent,
            document.getElementById('toast-subtitle').textContent,
          ]);
          assert.deepEqual(shown, c.toast, c.name);
          assert.equal(native.callsOf('handle_launch_game').length, 0, c.name);
          assert.equal(await page.evaluate(() => window.App.state.isGameLaunching), false, c.name);
        },
        c.storage,
      );
    }
  });

  test('a failed launch shows the error dialog and resets the launch', async () => {
    const cases = [
      {
        refusal: 'Game executable not found',
        text: 'Error launching game: Game executable not found',
      },
      {refusal: '', text: 'Error launching game: Unknown error'},
    ];
    for (const c of cases) {
      const native = standIn();
      const order = [];
      native.on('handle_launch_game', () => {
        throw c.refusal;
      });
      native.on('dialog.message', (args) => {
        order.push(['dialog', args]);
      });
      native.on('reset_launch_state', () => {
        order.push(['reset']);
      });
      await withReady(native, async ({page, frame, status}) => {
        await launch(page, frame);
        await until(page, () => !window.App.state.isGameLaunching, 'the launch to end', {
          step: frame,
        });
        assert.deepEqual(
          order,
          [['dialog', {text: c.text, title: 'KavoLauncher Error', kind: 'error'}], ['reset']],
          c.text,
        );
        assert.deepEqual(await running(page), [], c.text);
        const shown = await status();
        assert.equal(shown.text, 'Ready to play', c.text);
        assert.equal(shown.launch.disabled, false, c.text);
      });
    }
  });

  test('a token account without a key signs in through the browser first', async () => {
    const native = standIn();
    const storage = {
      isFirstLaunch: 'false',
      kavo_accounts: JSON.stringify([
        {
          userNo: '42',
          userName: 'Aria',
          credentials: null,
          lastUsed: 1,
          authMethod: 'oauth',
          provider: 'steam',
        },
      ]),
      // The window counts as signed in from an earlier sign-in whose key has since gone.
      authKey: 'gone',
    };
    let link = null;
    native.on('get_pending_deep_link', () => {
      const l = link;
      link = null;
      return l;
    });
    native.on('exchange_oauth_token', () =>
      JSON.stringify({authKey: 'fresh', userName: 'Aria', userNo: 42, characterCount: '4'}),
    );
    await withReady(
      native,
      async ({page, frame}) => {
        await page.evaluate(() => localStorage.removeItem('authKey'));
        await launch(page, frame);
        assert.equal(await page.textContent('#toast-title'), 'Re-authentication Required');
        assert.equal(
          native.callsOf('shell.open').at(-1).args.url,
          'https://www.quellmoor.example/api/auth/oauth/steam/start?source=launcher&locale=en',
        );
        assert.equal(native.callsOf('handle_launch_game').length, 0);
        // The website's link arrives: the launch goes on in this window.
        link = 'kavoquellmoor://auth?token=tok&provider=steam';
        await page.evaluate(() => window.dispatchEvent(new Event('focus')));
        await native.waitForCall('handle_launch_game');
        await until(page, () => sessionStorage.getItem('running_games') !== null, 'the launch', {
          step: frame,
        });
        assert.deepEqual(await running(page), ['42']);
      },
      storage,
    );
  });
});

describe('running games', () => {
  // Aria and Bren both launched from this window, Aria first.
  async function twoPlaying(page, frame, native) {
    await launch(page, frame);
    await page.evaluate(() => window.App.switchAccount('7'));
    await launch(page, frame);
    await until(
      page,
      () => Object.keys(JSON.parse(sessionStorage.getItem('running_games') ?? '{}')).length === 2,
      'two games',
      {step: frame},
    );
    assert.equal(native.callsOf('handle_launch_game').length, 2);
  }

  test('a game that ends leaves the other one; the poll stops when none runs', async () => {
    const native = standIn();
    let count = 2;
    native.on('get_running_game_count', () => count);
    native.on('get_game_status', () => count > 0);
    await withReady(native, async ({page, frame, advance}) => {
      await twoPlaying(page, frame, native);
      count = 1;
      await emit(page, 'game_ended', 42);
      await untilRunning(page, ['7'], frame);
      await until(
        page,
        () => document.getElementById('account-status-dot').classList.contains('playing'),
        'Bren, the active one, still plays',
        {step: frame},
      );
      const ticks = native.callsOf('get_running_game_count').length;
      await advance(5000);
      await native.waitForCall('get_running_game_count', ticks + 1);
      await settleBridge(page);
      assert.deepEqual(await running(page), ['7']);
      assert.equal(native.callsOf('reset_launch_state').length, 0);

      count = 0;
      await advance(5000);
      await native.waitForCall('reset_launch_state');
      await untilRunning(page, [], frame);
      const polls = native.callsOf('get_running_game_count').length;
      await advance(15000);
      await settleBridge(page);
      assert.equal(native.callsOf('get_running_game_count').length, polls, 'the poll stopped');
    });
  });

  test('when the native count drops without an event, the game launched first goes', async () => {
    const native = standIn();
    let count = 2;
    native.on('get_running_game_count', () => count);
    native.on('get_game_status', () => true);
    await withReady(native, async ({page, frame, advance}) => {
      await twoPlaying(page, frame, native);
      // Aria's entry is older; give it a clear lead.
      await page.evaluate(() => {
        const games = JSON.parse(sessionStorage.getItem('running_games'));
        games['42'].launchedAt -= 1000;
        sessionStorage.setItem('running_games', JSON.stringify(games));
      });
      count = 1;
      await advance(5000);
      await untilRunning(page, ['7'], frame);
      // An event without a user number reconciles as well.
      count = 0;
      await emit(page, 'game_ended', 'garbage');
      await untilRunning(page, [], frame);
    });
  });

  test('back to an account in game while files are checked: In Game, and LAUNCH says LAUNCH', async () => {
    const native = standIn();
    native.on('get_game_status', () => true);
    native.on('get_running_game_count', () => 1);
    await withReady(native, async ({page, frame, status}) => {
      await launch(page, frame);
      await page.evaluate(() => window.App.switchAccount('7'));
      const check = deferred();
      native.on('get_files_to_update', () => check.promise);
      const checks = native.callsOf('get_files_to_update').length;
      await page.evaluate(() => {
        window.App.revalidateAndUpdateGame();
      });
      await native.waitForCall('get_files_to_update', checks + 1);
      await frame();
      assert.equal((await status()).launch.text, 'CHECKING');

      await page.evaluate(() => window.App.switchAccount('42'));
      const shown = await status();
      assert.equal(shown.text, 'In Game');
      assert.deepEqual(shown.launch, {disabled: true, text: 'LAUNCH', spinner: false});
      check.resolve([]);
    });
  });

  test('the accounts menu shows who plays, and switching follows each account', async () => {
    const native = standIn();
    native.on('get_game_status', () => true);
    native.on('get_running_game_count', () => 1);
    await withReady(native, async ({page, frame, status}) => {
      await launch(page, frame);
      await page.evaluate(() => window.App.switchAccount('7'));
      await frame();
      assert.equal((await status()).launch.disabled, false, 'Bren can launch');
      await page.click('#account-btn');
      assert.deepEqual(
        await page
          .locator('#account-list .account-dropdown-item')
          .evaluateAll((rows) => rows.map((row) => row.textContent.replace('\u00d7', '').trim())),
        ['AriaPlaying'],
      );
      await snapshot(page, 'accounts-menu-playing.png');
      await page.click('#account-list .account-dropdown-item');
      await until(
        page,
        () => document.getElementById('account-name').textContent === 'Aria',
        'back to Aria',
        {step: frame},
      );
      await frame();
      const shown = await status();
      assert.equal(shown.text, 'In Game');
      assert.equal(shown.launch.disabled, true);
    });
  });
});
