#!/usr/bin/env bash
# Builds the browser UI into web/dist/client when that build is missing or
# older than any of its sources; installs the npm packages from the lock file
# when they are missing or older than it. Then writes the Brotli and gzip
# siblings of the built files that lack fresh ones (tools/precompress_web.mjs),
# which the service sends instead of compressing per request. Needs Node.js
# and npm (tools/setup.sh installs them).
#
#   bash tools/build_web.sh          # only when needed
#   FORCE=1 bash tools/build_web.sh  # always
set -euo pipefail
cd "$(dirname "$0")/../web"

# npm ci when node_modules is missing or older than the lock file.
install_packages() {
  if [[ ! -f node_modules/.package-lock.json || package-lock.json -nt node_modules/.package-lock.json ]]; then
    npm ci --no-audit --no-fund --loglevel=error
  fi
}

stamp=dist/client/index.html
sources=(src index.html package.json package-lock.json vite.config.ts tsconfig.json)
if [[ "${FORCE:-0}" != 1 && -f "$stamp" && -z "$(find "${sources[@]}" -newer "$stamp" -print -quit)" ]]; then
  node ../tools/precompress_web.mjs dist/client
  exit 0
fi
install_packages
npm run --silent build
node ../tools/precompress_web.mjs dist/client
