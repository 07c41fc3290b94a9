// The languages the launcher offers: code (as the settings file keeps it) to the key of its display
// name. The settings file accepts the same codes (tests/unit/page_shared_values.test.mjs keeps
// the two lists equal).

export const LANGUAGES = {GER: 'GERMAN', EUR: 'ENGLISH', FRA: 'FRENCH', RUS: 'RUSSIAN'};
