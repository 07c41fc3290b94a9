// The page object `App`: the state every module shares (the translations and the language, the
// state record, the native event subscriptions, the router, references to the home page's
// LAUNCH button and status text). Modules import their operations from each other; app.js puts
// the operations other scripts call by name on `App` and publishes it as a global.

import {LANGUAGES} from './utils/languages.js';
import {INITIAL_STATE} from './utils/updateState.js';

export const App = {
  translations: {},
  currentLanguage: 'GER',
  languages: LANGUAGES,
  // Changed only through setState (status.js), which redraws.
  state: {...INITIAL_STATE},
  subscriptions: [],
  Router: null,
  isDebug: undefined,
  launchButton: null,
  statusText: null,
};
