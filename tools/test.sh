#!/usr/bin/env bash
# Sets up the machine, builds the test build (AddressSanitizer +
# UndefinedBehaviorSanitizer) and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
# Paths relative to the checkout, so the compiler cache serves any clone.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELOTRASAN_SANITIZE=ON >/dev/null
cmake --build build/test -j "$(nproc)"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
ctest --test-dir build/test --output-on-failure -j "$(nproc)" --timeout 600
# The browser UI against the service just built.
VELOTRASAN_BUILD_DIR=build/test bash tools/test_web.sh
