// ESLint for the page's scripts and their tests (scripts/check-page.sh runs it with Prettier).

import js from '@eslint/js';
import globals from 'globals';

export default [
  {
    ignores: ['build*/**', 'node_modules/**'],
  },
  js.configs.recommended,
  {
    rules: {
      // A name starting with "_" is unused on purpose (a loop that only counts, say).
      'no-unused-vars': ['error', {varsIgnorePattern: '^_', argsIgnorePattern: '^_'}],
    },
  },
  {
    files: ['web/**/*.js'],
    languageOptions: {
      sourceType: 'module',
      globals: {...globals.browser, gsap: 'readonly', anime: 'readonly'},
    },
  },
  {
    // Classic scripts: the router defines createRouter for app.js; lateScripts.js loads the
    // animation scripts after the first page is drawn.
    files: ['web/router.js', 'web/lateScripts.js'],
    languageOptions: {sourceType: 'script'},
  },
  {
    // Injected into the page as classic scripts.
    files: ['tests/e2e/idle_probe.js', 'tests/e2e/label_fit_probe.js'],
    languageOptions: {sourceType: 'script', globals: globals.browser},
  },
  {
    files: ['tests/**/*.mjs'],
    languageOptions: {
      sourceType: 'module',
      // The tests run in node and hand functions to the page, which run in the browser.
      globals: {...globals.node, ...globals.browser},
    },
  },
];
