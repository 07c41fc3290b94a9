#!/usr/bin/env bash
# Sets up a fresh Debian bookworm machine, builds the release binaries and starts the launcher.
# Until the window lands this is the headless runner: JSON command lines on standard input,
# for example {"id": 1, "cmd": "fetch_news_feed", "args": {}}.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
# The page's vendored scripts and font come from npm, pinned by package-lock.json.
npm ci --no-audit --no-fund
cmake --preset release >/dev/null
cmake --build --preset release
exec build/bin/kavo-launcher-headless "$@"
