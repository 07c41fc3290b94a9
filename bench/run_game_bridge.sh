#!/usr/bin/env bash
# Builds the client bridge benchmark in release (build-bench/) and runs it.
#   bench/run_game_bridge.sh [--clients K] [--requests M] [--rounds R] [--launches L]
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KAVO_BENCH_BUILD_DIR:-$here/build-bench}"

cd "$here"
cmake --preset release -B "$build" -DKAVO_TESTING=ON -DKAVO_BENCH=ON >/dev/null
cmake --build "$build" --target game_bridge_bench
exec "$build/bin/game_bridge_bench" "$@"
