#!/bin/sh
# Runs page tests with Node's test runner: one test file (as CTest does, one test per file), or a
# folder of them one after the other.
set -eu
exec node --disable-warning=MODULE_TYPELESS_PACKAGE_JSON --test --test-concurrency=1 "$@"
