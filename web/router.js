// The router swaps the content of #app; the page itself never navigates away.
// A classic script: app.js (a module) calls createRouter(App) once it runs.

/* exported createRouter */

const PAGE_TRANSITION_MS = 300;
const PAGE_SHIFT_PX = 20;

const ROUTES = {
  home: {title: 'Home', file: 'home.html', init: 'initHome'},
};

// Moves `element` from one look to another; GSAP when it loaded, else the browser's own
// animations, so a page without the vendored scripts still changes pages.
function animatePage(element, from, to) {
  const duration = PAGE_TRANSITION_MS;
  return new Promise((resolve) => {
    if (window.gsap) {
      gsap.fromTo(
        element,
        {opacity: from.opacity, x: from.x},
        {opacity: to.opacity, x: to.x, duration: duration / 1000, onComplete: resolve},
      );
      return;
    }
    const frames = [from, to].map((look) => ({
      opacity: look.opacity,
      transform: `translateX(${look.x}px)`,
    }));
    const animation = element.animate(frames, {duration, easing: 'ease', fill: 'forwards'});
    // The end look becomes the element's own style, so no finished animation is kept for ever.
    const settle = () => {
      try {
        animation.commitStyles();
        animation.cancel();
      } catch {
        // An element no longer drawn keeps its last frame; it is removed next.
      }
      resolve();
    };
    animation.finished.then(settle, resolve);
  });
}

function createRouter(App) {
  let currentRoute = null;
  let transitioning = false;

  function container() {
    return document.getElementById('app');
  }

  function showSpinner(target) {
    const spinner = document.createElement('div');
    spinner.className = 'route-spinner';
    target.appendChild(spinner);
    return spinner;
  }

  async function fetchPage(file) {
    const response = await fetch(file);
    if (!response.ok) throw new Error('HTTP error! status: ' + response.status);
    return response.text();
  }

  function showLoadingError(target) {
    const heading = document.createElement('h2');
    heading.className = 'route-error';
    heading.textContent = App.t('LOADING_ERROR');
    target.replaceChildren(heading);
  }

  async function navigate(requested) {
    if (transitioning) return;
    transitioning = true;
    const target = container();
    let spinner = null;
    try {
      let route = requested || window.location.hash.replace(/^#/, '') || 'home';
      await App.checkAuthentication();
      if (!Object.hasOwn(ROUTES, route)) route = 'home';
      if (route === currentRoute) return;
      const definition = ROUTES[route];

      document.title = definition.title;
      spinner = showSpinner(target);
      const html = await fetchPage(definition.file);
      spinner.remove();
      spinner = null;

      const oldPage = target.querySelector(':scope > .route-page');
      if (oldPage) {
        await animatePage(oldPage, {opacity: 1, x: 0}, {opacity: 0, x: -PAGE_SHIFT_PX});
        oldPage.remove();
      }
      const page = document.createElement('div');
      page.className = 'route-page';
      page.innerHTML = html;
      target.replaceChildren(page);
      // The first frame that draws the route's page (its fade-in starts there). Start-up
      // measurements read this mark (bench/run_page.sh).
      requestAnimationFrame(() => performance.mark(`route-first-frame:${route}`));
      await animatePage(page, {opacity: 0, x: PAGE_SHIFT_PX}, {opacity: 1, x: 0});

      currentRoute = route;
      if (window.location.hash !== '#' + route) window.location.hash = route;
      await App[definition.init]();
      App.updateAllTranslations();
    } catch (error) {
      console.error('Route failed to load:', error);
      currentRoute = null; // a later navigation tries again
      showLoadingError(target);
    } finally {
      if (spinner) spinner.remove();
      transitioning = false;
    }
  }

  return {
    navigate,
    get currentRoute() {
      return currentRoute;
    },
  };
}
