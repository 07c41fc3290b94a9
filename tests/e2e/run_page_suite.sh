#!/bin/sh
# Runs one folder of page tests with Node's test runner. The files run side by side, each with a
# Chromium of its own: one file per two cores this run may use (at least one), so a 2-core
# machine runs them one after the other.
set -eu
concurrency=$(($(nproc) / 2))
if [ "$concurrency" -lt 1 ]; then concurrency=1; fi
exec node --disable-warning=MODULE_TYPELESS_PACKAGE_JSON --test --test-concurrency="$concurrency" "$1"
