#!/usr/bin/env bash
# Sets up a fresh Debian bookworm machine, checks that every C++ file matches .clang-format and
# that the page's scripts pass ESLint and Prettier,
# builds everything with AddressSanitizer and UndefinedBehaviorSanitizer, and runs every test.
# Also checks that the release build builds.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
scripts/check-format.sh
scripts/check-page.sh

cmake --preset release >/dev/null
cmake --build --preset release

cmake --preset asan >/dev/null
cmake --build --preset asan
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --preset asan -j "$(nproc)"
