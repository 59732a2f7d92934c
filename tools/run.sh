#!/usr/bin/env bash
# Sets up the machine, builds the optimised service and serves it on
# 127.0.0.1:8787 with the project's sample data (when present).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELOTRASAN_TESTS=OFF -DVELOTRASAN_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target velotrasan
cat <<'MSG'

Velotrasan hazır: http://127.0.0.1:8787
  Sağlık durumu:   curl -s http://127.0.0.1:8787/api/health
  Çalışmalar:      curl -s http://127.0.0.1:8787/api/runs
Durdurmak için CTRL+C.

MSG
exec build/release/app/velotrasan serve
