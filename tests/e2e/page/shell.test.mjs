// The page shell in a real browser: header, policy, zoom, window buttons and dragging, links.

import assert from 'node:assert/strict';
import {describe, test} from 'node:test';

import {
  artifactPath,
  DESIGN,
  errorsIn,
  FakeNative,
  isShown,
  launcherSuite,
  readJson,
  settleBridge,
  until,
} from './support/harness.mjs';

const {withLauncher} = launcherSuite();

describe('start-up', () => {
  test('the shell renders its header in English with no error and no policy violation', async () => {
    await withLauncher({}, async ({page, native, console, violations}) => {
      await page.waitForSelector('#loading-modal', {state: 'hidden'});
      await page.screenshot({path: artifactPath('shell.png')});

      assert.equal(await page.title(), 'Home');
      const logo = page.locator('.header-logo');
      assert.equal(await logo.getAttribute('alt'), 'BFL');
      assert.deepEqual(
        await logo.evaluate((img) => [img.complete, img.naturalWidth, img.naturalHeight]),
        [true, 380, 90],
      );
      assert.equal((await logo.boundingBox()).height, 28);
      assert.equal((await page.locator('.header').boundingBox()).height, 56);
      assert.deepEqual(
        (await page.locator('.header-nav .nav-btn').allTextContents()).map((t) => t.trim()),
        ['Discord', 'Forum', 'Support', 'Website'],
      );
      for (const id of [
        'language-button',
        'account-btn',
        'settings-button',
        'app-minimize',
        'app-close',
      ]) {
        assert.ok(await isShown(page, `#${id}`), `#${id} is shown`);
      }
      assert.equal(await isShown(page, '#generate-hash-file'), false);
      assert.equal(await isShown(page, '#update-toast'), false);
      for (const id of [
        'hash-file-progress-modal',
        'game-directory-dialog',
        'add-account-modal',
        'delete-account-modal',
      ]) {
        assert.equal(await page.locator(`#${id}`).count(), 1, `#${id} exists`);
        assert.equal(await isShown(page, `#${id}`), false, `#${id} is hidden`);
      }
      // The animation scripts come in after the first page has been drawn.
      await page.waitForFunction(
        () => typeof window.gsap === 'object' && typeof window.anime === 'function',
      );
      assert.match(
        await page.evaluate(
          () => getComputedStyle(document.getElementById('root')).backgroundImage,
        ),
        /^linear-gradient\(/,
        'the page background is drawn',
      );

      await settleBridge(page);
      assert.deepEqual(
        native.callsOf('set_logging').map((call) => call.args),
        [{enabled: false}],
      );
      assert.equal(native.callsOf('get_language_from_config').length, 1);
      assert.equal(native.callsOf('check_server_connection').length, 1);
      assert.deepEqual(errorsIn(console), []);
      assert.deepEqual(await violations(), []);
    });
  });

  test('every load gets its own nonce, and script or style without it is refused', async () => {
    await withLauncher({}, async ({page, violations}) => {
      const nonceOf = async () => {
        const response = await page.reload();
        const policy = response.headers()['content-security-policy'];
        const nonce = await page.evaluate(() => document.querySelector('script').nonce);
        assert.match(nonce, /^[A-Za-z0-9+/]{22}==$/);
        assert.ok(policy.includes(`script-src 'self'`), policy);
        assert.ok(policy.includes(`'nonce-${nonce}'`), policy);
        return nonce;
      };
      assert.notEqual(await nonceOf(), await nonceOf());

      const outcome = await page.evaluate(async () => {
        const probe = document.createElement('div');
        probe.innerHTML =
          '<img src="/assets/icon.webp" onload="window.__handlerRan = true">' +
          '<span style="color: rgb(255, 0, 0)">x</span>';
        // A listener of the page's own script hears the load after the attribute's handler
        // would have run.
        const loaded = new Promise((resolve) => {
          const image = probe.querySelector('img');
          image.addEventListener('load', resolve);
          image.addEventListener('error', resolve);
        });
        document.body.appendChild(probe);
        // An inline script runs as it is inserted, or never.
        const script = document.createElement('script');
        script.textContent = 'window.__inlineRan = true';
        document.body.appendChild(script);
        await loaded;
        return {
          handlerRan: window.__handlerRan === true,
          inlineRan: window.__inlineRan === true,
          styled: getComputedStyle(probe.querySelector('span')).color === 'rgb(255, 0, 0)',
        };
      });
      assert.deepEqual(outcome, {handlerRan: false, inlineRan: false, styled: false});
      // The reports are events of their own, queued after the refusals.
      await until(
        page,
        () =>
          ['script-src', 'style-src'].every((directive) =>
            window.__cspViolations.some((line) => line.startsWith(directive)),
          ),
        'the refusals to be reported',
      );
      const refused = await violations();
      assert.ok(
        refused.some((line) => line.startsWith('script-src')),
        refused.join('\n'),
      );
      assert.ok(
        refused.some((line) => line.startsWith('style-src')),
        refused.join('\n'),
      );
    });
  });
});

describe('zoom', () => {
  const cases = [
    {name: 'the design size', viewport: DESIGN},
    {name: 'a larger window', viewport: {width: 1600, height: 1000}},
    {name: '150 % display scaling', viewport: {width: 855, height: 506}},
    {name: 'a short window', viewport: {width: 1282, height: 600}},
    {name: 'a narrow window', viewport: {width: 1000, height: 759}},
  ];
  // The zoom factor the page should set, or null for none.
  const expected = ({width, height}) => {
    const scale = Math.min(width / DESIGN.width, height / DESIGN.height, 1);
    return scale < 1 ? scale : null;
  };
  // The zoom the page set, or null for none (the style serialises to 6 significant digits).
  const zoomOf = (page) =>
    page.evaluate(() => {
      const zoom = document.documentElement.style.zoom;
      return zoom === '' ? null : Number(zoom);
    });
  const assertZoom = (actual, want, name) => {
    if (want === null) assert.equal(actual, null, name);
    else assert.ok(Math.abs(actual - want) < 1e-5, `${name}: zoom ${actual}, want ${want}`);
  };

  test('the page is zoomed out to fit a smaller window and never enlarged', async () => {
    const small = {width: 855, height: 506};
    await withLauncher({viewport: small}, async ({page}) => {
      assertZoom(await zoomOf(page), expected(small), 'at start, before any resize');
      for (const {name, viewport} of cases) {
        await page.setViewportSize(viewport);
        const want = expected(viewport);
        // The resize event may arrive a frame after the new size; the assertion below reports.
        await page
          .waitForFunction((zoom) => {
            const set = document.documentElement.style.zoom;
            return zoom === null ? set === '' : Math.abs(Number(set) - zoom) < 1e-5;
          }, want)
          .catch(() => {});
        assertZoom(await zoomOf(page), want, name);
        const close = await page.locator('#app-close').boundingBox();
        assert.ok(
          close.x + close.width <= viewport.width + 0.5,
          `${name}: the close button is inside the window`,
        );
      }
    });
  });
});

describe('window buttons and dragging', () => {
  test('minimise and close go to the window shell', async () => {
    await withLauncher({}, async ({page, native}) => {
      await page.click('#app-minimize');
      await native.waitForCall('window.minimize');
      assert.equal(native.callsOf('window.close').length, 0);
      await page.click('#app-close');
      await native.waitForCall('window.close');
    });
  });

  test('a left press on an empty surface drags the window; controls and other buttons do not', async () => {
    const cases = [
      {name: 'empty title bar', selector: '.header', drags: true},
      {name: 'header logo', selector: '.header-logo', drags: true},
      {name: 'home background', selector: '#home-page', drags: true},
      {name: 'right button on the title bar', selector: '.header', button: 2, drags: false},
      {name: 'middle button on the title bar', selector: '.header', button: 1, drags: false},
      {name: 'navigation link', selector: '#nav-forum', drags: false},
      {name: 'icon inside a navigation link', selector: '#nav-forum svg', drags: false},
      {name: 'language button', selector: '#language-button', drags: false},
      {name: 'account button', selector: '#account-btn', drags: false},
      {name: 'settings cog', selector: '#settings-button', drags: false},
      {name: 'window button', selector: '#app-minimize', drags: false},
      {name: 'toast (outside the drag surfaces)', selector: '#update-toast', drags: false},
      {name: 'status area', selector: '#home-status-area', drags: false},
      {name: 'status text', selector: '#status-string', drags: false},
      {name: 'launch column around the status area', selector: '.launch-column', drags: false},
    ];
    await withLauncher({}, async ({page, native}) => {
      for (const {name, selector, button = 0, drags} of cases) {
        const before = native.callsOf('window.startDragging').length;
        await page.locator(selector).first().dispatchEvent('mousedown', {button});
        await settleBridge(page);
        assert.equal(native.callsOf('window.startDragging').length - before, drags ? 1 : 0, name);
      }
    });
  });

  test('a double click on the empty title bar toggles maximise, on a link it does not', async () => {
    await withLauncher({}, async ({page, native}) => {
      await page.locator('.header').dispatchEvent('dblclick', {button: 0});
      await page.locator('#nav-forum').dispatchEvent('dblclick', {button: 0});
      await settleBridge(page);
      assert.equal(native.callsOf('window.toggleMaximize').length, 1);
    });
  });
});

describe('links', () => {
  test('the navigation and Register links open the service addresses in a new window', async () => {
    const profile = readJson('config/service_profile.json');
    await withLauncher({}, async ({page}) => {
      const links = await page.evaluate(() =>
        [...document.querySelectorAll('a')].map((a) => ({
          id: a.id,
          href: a.href,
          target: a.target,
        })),
      );
      const want = {
        'nav-forum': `https://${profile.forum_host}/`,
        'nav-support': `https://${profile.forum_host}/support/`,
        'nav-website': `https://${profile.game_site}/`,
        'account-register-btn': `https://${profile.game_site}/en/register`,
      };
      for (const link of links) {
        assert.equal(link.target, '_blank', `${link.id} opens in a new window`);
        if (want[link.id]) assert.equal(link.href, want[link.id], link.id);
      }
      const discord = links.find((link) => link.id === 'nav-discord');
      assert.match(
        new URL(discord.href).hostname,
        /\.example$/,
        'the Discord address is a reserved name',
      );
    });
  });

  test('addresses the page opens itself are localised for the forum and go to the shell', async () => {
    const native = new FakeNative({commands: {get_language_from_config: () => 'GER'}});
    await withLauncher({native}, async ({page}) => {
      const forum = `https://${readJson('config/service_profile.json').forum_host}`;
      await page.evaluate(async (base) => {
        await window.App.openExternal(`${base}/forum/board/24/?l=1`);
        await window.App.openExternal(
          'https://www.quellmoor.example/api/auth/oauth/google/start?source=launcher',
        );
      }, forum);
      assert.deepEqual(
        native.callsOf('shell.open').map((call) => call.args.url),
        [
          `${forum}/forum/board/24/?l=2`,
          'https://www.quellmoor.example/api/auth/oauth/google/start?source=launcher',
        ],
      );
    });
  });
});
