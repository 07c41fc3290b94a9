#!/usr/bin/env bash
# Builds the file-check benchmark in release (build-bench/) and runs it.
#   bench/run_file_check.sh [--fixture DIR] [--size quick|full] [--rounds N]
#                           [--part all|speed|hostile]
# The fixture (about 1 GiB quick, 3.3 GiB full) is kept in DIR and reused by later runs. The bare
# pipelines fetch the list with curl, installed with apt-get when it is missing.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KAVO_BENCH_BUILD_DIR:-$here/build-bench}"
fixture="${TMPDIR:-/tmp}/kavo-file-check-fixture"
args=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --fixture) fixture="$2"; shift 2 ;;
    --size|--rounds|--part) args+=("$1" "$2"); shift 2 ;;
    *) echo "usage: $0 [--fixture DIR] [--size quick|full] [--rounds N] [--part all|speed|hostile]" >&2
       exit 2 ;;
  esac
done

if ! command -v curl >/dev/null; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "missing: curl; install it (apt-get install curl) or run as root" >&2
    exit 1
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends curl
fi

cd "$here"
cmake --preset release -B "$build" -DKAVO_TESTING=ON -DKAVO_BENCH=ON >/dev/null
cmake --build "$build" --target file_check_bench
exec "$build/bin/file_check_bench" --fixture "$fixture" "${args[@]}"
