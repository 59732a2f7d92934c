#!/usr/bin/env bash
# Installs the Debian packages Velotrasan needs to build, test and run.
# Idempotent: does nothing when every package is already installed.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libcpp-httplib-dev nlohmann-json3-dev libxlsxwriter-dev libzip-dev zipcmp zipmerge ziptool
  libexpat1-dev libpugixml-dev libssl-dev libicu-dev coinor-libcbc-dev
  libgtest-dev libgmock-dev googletest
  python3 python3-dev python3-numpy python3-pandas python3-openpyxl pybind11-dev
  clang libclang-rt-14-dev curl ccache
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# The browser UI: Node.js and npm build it, Debian's Chromium runs its
# browser tests. A Node.js installed from elsewhere (with its npm) is kept.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
command -v chromium >/dev/null 2>&1 || missing+=(chromium)

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
