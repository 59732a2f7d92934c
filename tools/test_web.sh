#!/usr/bin/env bash
# Checks the browser UI: lint, type check, unit tests, build, and the
# end-to-end tests in headless Debian Chromium against a real service on a
# free port with a temporary runtime root and a generated sample year.
#
#   bash tools/test_web.sh                                  # service from build/release, else build/test
#   VELOTRASAN_BUILD_DIR=build/test bash tools/test_web.sh  # a given build
#
# Screenshots of failed browser tests are written to web/test-results/.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ -n "${VELOTRASAN_BUILD_DIR:-}" ]]; then
  VELOTRASAN_BUILD_DIR="$(cd "$VELOTRASAN_BUILD_DIR" && pwd)"
  export VELOTRASAN_BUILD_DIR
fi
FORCE=1 bash tools/build_web.sh
cd web
npm run --silent lint
npm run --silent typecheck
npm run --silent test:unit

rm -rf test-results
mkdir -p test-results
status=0
node --test --test-concurrency=1 --test-reporter=tap e2e/ | tee test-results/e2e.tap || status=$?
count() { grep -E "^# $1 [0-9]+$" test-results/e2e.tap | tail -1 | awk '{print $3}' || true; }
failed=$(( $(count fail) + $(count cancelled) ))
echo "e2e: $(count pass) passed, ${failed} failed, $(count skipped) skipped"
exit "$status"
