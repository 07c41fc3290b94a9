#!/usr/bin/env bash
# Builds the launcher's headless test runner in release (build-bench-dl/) and runs the download
# benchmark: the launcher's download run against curl and aria2c, all fetching the same files
# from a local nginx over TLS.
#   bench/run_download.sh [--quick] [--fixture DIR] [--rounds N] [--sets large,small,recheck]
#                         [--tools launcher,curl,aria2c] [--http2] [--work DIR] [--keep]
#                         [--timeout S] [--recheck-rounds N]
# The fixture (full: 16 x 256 MiB + 5,000 x 64 KiB, about 4.6 GB; quick: 16 x 32 MiB +
# 1,000 x 64 KiB) is kept in DIR (default /tmp/kavo-download-fixture) and reused by later runs;
# so is the recheck set's folder of 24,000 files of 4 KiB (DIR/recheck).
# Installs nginx-light, aria2 and GNU time with apt-get when they are missing.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KAVO_BENCH_DL_BUILD_DIR:-$here/build-bench-dl}"

missing=()
command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] || missing+=(nginx-light)
command -v aria2c >/dev/null || missing+=(aria2)
command -v curl >/dev/null || missing+=(curl)
command -v openssl >/dev/null || missing+=(openssl)
command -v python3 >/dev/null || missing+=(python3)
[[ -x /usr/bin/time ]] || missing+=(time)
if [[ ${#missing[@]} -gt 0 ]]; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "missing: ${missing[*]}; install them (apt-get install ${missing[*]}) or run as root" >&2
    exit 1
  fi
  echo "Installing ${missing[*]} ..."
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi

cd "$here"
cmake --preset release -B "$build" -DKAVO_TESTING=ON -DKAVO_BENCH=ON >/dev/null
cmake --build "$build" --target kavo-headless-testbed
exec python3 "$here/bench/download_bench.py" --testbed "$build/bin/kavo-headless-testbed" "$@"
