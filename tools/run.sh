#!/usr/bin/env bash
# Sets up the machine, builds the optimised service, writes the sample year
# 2026 into Data/ when it is missing, and serves on 127.0.0.1:8787.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
# Paths relative to the checkout, so the compiler cache serves any clone.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELOTRASAN_TESTS=OFF -DVELOTRASAN_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target velotrasan velotrasan-desktop velotrasan-sample-data
# The browser UI, rebuilt when its build is missing or older than its sources.
if ! bash tools/build_web.sh; then
  echo "Uyarı: web arayüzü derlenemedi; servis yalnız API olarak çalışacak." >&2
fi
# Writes nothing when the sample files are already there; a partly present
# year is left alone (the service then reports what is missing).
if ! build/release/tools/sample_data/velotrasan-sample-data --data-dir Data; then
  echo "Uyarı: örnek veri yazılmadı; Data/ klasöründeki mevcut dosyalar kullanılacak." >&2
fi
cat <<'MSG'

Velotrasan hazır: http://127.0.0.1:8787
  Sağlık durumu:   curl -s http://127.0.0.1:8787/api/health
  2026 hazırlığı:  curl -s http://127.0.0.1:8787/api/data/readiness/2026
  Çalışmalar:      curl -s http://127.0.0.1:8787/api/runs
  Talep yükleme:   bash tools/demo_demand.sh   (başka bir terminalde)
  Örnek Stage 1:   bash tools/demo.sh   (başka bir terminalde)
Durdurmak için CTRL+C.

MSG
exec build/release/app/velotrasan serve
