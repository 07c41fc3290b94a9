#!/usr/bin/env bash
# The stress round: the whole suite of an existing asan build (scripts/test.sh makes one) run at
# three times as many tests at once as there are cores, repeated, so that a test which leans on
# how fast another thread or process runs shows itself.
#
#   scripts/stress.sh [--two-cores] [repeats] [-- ctest arguments]
#
# repeats: how many times each test runs (default 3; a failure ends the round early).
# --two-cores: the suite is pinned to cores 0 and 1, with four busy loops pinned beside it,
#              as on a small machine with other work on it; the loops end with the script.
# After "--", further arguments go to ctest (e.g. -- -R ChildProcess, or -- -LE e2e).
set -euo pipefail
cd "$(dirname "$0")/.."

two_cores=0
repeats=3
extra=()
while (($# > 0)); do
  case "$1" in
    --two-cores) two_cores=1 ;;
    --)
      shift
      extra=("$@")
      break
      ;;
    *[!0-9]* | '')
      echo "usage: scripts/stress.sh [--two-cores] [repeats] [-- ctest arguments]" >&2
      exit 2
      ;;
    *) repeats="$1" ;;
  esac
  shift
done

if [[ ! -f build-asan/CTestTestfile.cmake ]]; then
  echo "no asan build in build-asan: run 'cmake --preset asan && cmake --build --preset asan'" >&2
  exit 2
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

busy=()
stop_busy_loops() {
  if ((${#busy[@]} > 0)); then
    kill "${busy[@]}" 2>/dev/null || true
    wait "${busy[@]}" 2>/dev/null || true
  fi
}
trap stop_busy_loops EXIT
trap 'exit 130' INT TERM

pin=()
cores="$(nproc)"
if ((two_cores)); then
  pin=(taskset -c "0,1")
  cores=2
  for _ in 1 2 3 4; do
    taskset -c "0,1" sh -c 'while :; do :; done' &
    busy+=("$!")
  done
fi

jobs=$((3 * cores))
echo "stress round: ${jobs} tests at once on ${cores} cores (${#busy[@]} busy loops beside them)," \
  "each test up to ${repeats} times"
"${pin[@]}" ctest --preset asan -j "${jobs}" --repeat until-fail:"${repeats}" "${extra[@]}"
