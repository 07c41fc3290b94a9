// ESLint for the page's scripts and their tests (scripts/check-page.sh runs it with Prettier).

import js from '@eslint/js';
import globals from 'globals';

// The page object's own fields (web/page.js): the state the page's modules share. Its operations
// are imported from the module that offers them; app.js puts them on App for the scripts that
// cannot import (the router, the tests).
const APP_FIELDS = [
  'state',
  'translations',
  'currentLanguage',
  'languages',
  'subscriptions',
  'Router',
  'isDebug',
  'launchButton',
  'statusText',
];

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
    files: ['web/**/*.js'],
    ignores: ['web/router.js'],
    rules: {
      'no-restricted-syntax': [
        'error',
        {
          selector: `MemberExpression[object.name='App'][computed=false][property.name!=/^(${APP_FIELDS.join('|')})$/]`,
          message: 'Import this from the module that offers it: App holds only the shared state.',
        },
        {
          selector: "MemberExpression[object.name='App'][computed=true]",
          message: 'Import this from the module that offers it: App holds only the shared state.',
        },
      ],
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
    files: [
      'tests/e2e/idle_probe.js',
      'tests/e2e/label_fit_probe.js',
      'tests/e2e/menu_clear_probe.js',
    ],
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
