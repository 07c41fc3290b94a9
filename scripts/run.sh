#!/usr/bin/env bash
# Sets up a fresh Debian bookworm machine, builds the release binaries and starts the launcher
# window. Without a display (a server, a container) the window runs inside a virtual X server.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release

if [[ -n "${DISPLAY:-}" || -n "${WAYLAND_DISPLAY:-}" ]]; then
  exec build/bin/kavo-launcher "$@"
fi
exec xvfb-run -a -s "-screen 0 1400x900x24" build/bin/kavo-launcher "$@"
