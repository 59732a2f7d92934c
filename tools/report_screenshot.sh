#!/usr/bin/env bash
# Renders a management report (a self-contained HTML page) with headless
# Chromium and saves a PNG screenshot of it, so that a report can be checked
# visually without a desktop session. The page needs no network: Chromium is
# started with background networking, component updates and sync switched
# off and with a throw-away profile.
#
#   bash tools/report_screenshot.sh <report.html> [out.png]
#   WINDOW_SIZE=1400,4000 bash tools/report_screenshot.sh runtime/runs/<id>/workspace/Results/Velotrasan_Stage1_Yonetim_Raporu_2026_XXXXXXXX.html
#
# The screenshot defaults to <report name>.png beside the current directory.
# Browser console messages (errors included) are printed on standard error
# through --enable-logging=stderr --v=0; look for lines with "CONSOLE".
#
# Needs Debian's chromium package, which this script does not install:
#   sudo apt-get install chromium
set -euo pipefail

if [[ $# -lt 1 || $# -gt 2 || "$1" == "-h" || "$1" == "--help" ]]; then
  sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'
  exit 2
fi

REPORT="$1"
if [[ ! -f "$REPORT" ]]; then
  echo "Rapor dosyası bulunamadı: $REPORT" >&2
  exit 1
fi
OUT="${2:-$(basename "${REPORT%.*}").png}"
WINDOW_SIZE="${WINDOW_SIZE:-1400,2400}"

BROWSER="${CHROMIUM:-$(command -v chromium || true)}"
if [[ -z "$BROWSER" ]]; then
  echo "chromium bulunamadı; Debian'da: sudo apt-get install chromium" >&2
  exit 1
fi

REPORT_ABS="$(cd "$(dirname "$REPORT")" && pwd)/$(basename "$REPORT")"
OUT_ABS="$(cd "$(dirname "$OUT")" && pwd)/$(basename "$OUT")"
PROFILE="$(mktemp -d)"
trap 'rm -rf "$PROFILE"' EXIT

"$BROWSER" --headless --no-sandbox --disable-gpu \
  --disable-background-networking --disable-component-update --disable-sync --no-first-run \
  --user-data-dir="$PROFILE" \
  --enable-logging=stderr --v=0 \
  --screenshot="$OUT_ABS" --window-size="$WINDOW_SIZE" \
  "file://$REPORT_ABS"

if [[ ! -s "$OUT_ABS" ]]; then
  echo "Ekran görüntüsü oluşturulamadı: $OUT_ABS" >&2
  exit 1
fi
echo "$OUT_ABS"
