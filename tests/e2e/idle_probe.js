// Evaluated in the launcher's page (headless Chromium and the real window): a function that
// answers a description of every running animation whose element the player cannot see. Such an
// animation redraws the window every frame for nothing. Empty when the page is at rest as it
// should be.
(() => {
  function isShown(element) {
    if (!element.isConnected) return false;
    if (element.getClientRects().length === 0) return false;  // display: none here or above
    if (getComputedStyle(element).visibility !== 'visible') return false;  // inherited
    for (let node = element; node; node = node.parentElement) {
      if (Number(getComputedStyle(node).opacity) === 0) return false;
    }
    const box = element.getBoundingClientRect();
    return box.width > 0 && box.height > 0 && box.right > 0 && box.bottom > 0 &&
        box.left < window.innerWidth && box.top < window.innerHeight;
  }

  function describe(element) {
    const id = element.id ? `#${element.id}` : '';
    const classes = [...element.classList].map((name) => `.${name}`).join('');
    const parent = element.parentElement?.closest('[id]');
    return `${element.localName}${id}${classes}${parent ? ` in #${parent.id}` : ''}`;
  }

  return document.getAnimations()
      .filter((animation) => animation.playState === 'running')
      .map((animation) => ({animation, target: animation.effect?.target}))
      .filter(({target}) => target && !isShown(target))
      .map(
          ({animation, target}) => `${describe(target)}: ${
              animation.animationName || animation.transitionProperty || animation.id ||
              'animation'}`);
})
