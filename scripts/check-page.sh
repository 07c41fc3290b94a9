#!/usr/bin/env bash
# Fails when the page's scripts or their tests break an ESLint rule of eslint.config.mjs or differ
# from what Prettier (.prettierrc.json) makes of them. Needs `npm ci`. The probes under tests/e2e/
# are single expressions that the tests paste into their own code, so Prettier (which would end
# them with a semicolon) leaves them alone.
set -euo pipefail
cd "$(dirname "$0")/.."

files=(web tests/unit tests/e2e eslint.config.mjs)
if [[ ! -x node_modules/.bin/eslint || ! -x node_modules/.bin/prettier ]]; then
  echo "check-page: ESLint and Prettier are not installed: run npm ci" >&2
  exit 1
fi
node_modules/.bin/eslint --max-warnings 0 "${files[@]}"
if ! node_modules/.bin/prettier --check --log-level warn \
  'web/**/*.js' 'tests/**/*.mjs' eslint.config.mjs; then
  echo "check-page: the files above differ from .prettierrc.json; run npx prettier --write on them" >&2
  exit 1
fi
echo "check-page: the page's scripts pass ESLint and match Prettier"
