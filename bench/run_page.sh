#!/usr/bin/env bash
# Builds the launcher (a release test build, which accepts --automation) and the bare reference
# window into build-bench-page/, and runs the page benchmark on an X server of its own.
#   bench/run_page.sh [--rounds N] [--rest S] [--settle MAX_S] [--modes default,no-compositing]
#                     [--phases startup,rest,progress] [--progress S]
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KAVO_BENCH_BUILD_DIR:-$here/build-bench-page}"

cd "$here"
cmake --preset release -B "$build" -DKAVO_TESTING=ON -DKAVO_BENCH=ON >/dev/null
cmake --build "$build" --target kavo-launcher bare_window page_download_services
# One session bus for the driver and both windows, as a desktop session has.
exec dbus-run-session -- /usr/bin/python3 "$here/bench/page_bench.py" \
  --launcher "$build/bin/kavo-launcher" --bare "$build/bin/bare_window" \
  --services "$build/bin/page_download_services" "$@"
