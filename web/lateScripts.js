// The animation and slider scripts play no part in drawing the home page: they are loaded once
// a page has drawn its first frame and its fade-in is over, so the start does not wait for them.
// Until then the router animates with the browser's own animations.

(() => {
  const SCRIPTS = [
    '/vendor/gsap.min.js',
    '/vendor/anime.min.js',
    '/vendor/swiper-bundle.min.js',
    '/vendor/particles.js',
  ];
  // The router marks a page's first frame; its fade-in lasts 300 ms from there.
  const FIRST_FRAME_MARK = 'route-first-frame:';
  const AFTER_FADE_IN_MS = 1000;
  const nonce = document.currentScript ? document.currentScript.nonce : '';

  function load() {
    for (const source of SCRIPTS) {
      const script = document.createElement('script');
      script.src = source;
      script.async = false; // in the listed order, as the tags they replace ran
      if (nonce) script.nonce = nonce;
      document.head.append(script);
    }
  }

  const observer = new PerformanceObserver((marks) => {
    if (!marks.getEntries().some((mark) => mark.name.startsWith(FIRST_FRAME_MARK))) return;
    observer.disconnect();
    setTimeout(load, AFTER_FADE_IN_MS);
  });
  observer.observe({type: 'mark', buffered: true});
})();
