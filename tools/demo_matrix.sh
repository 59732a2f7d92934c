#!/usr/bin/env bash
# The distance and duration matrices of a planning year, through the running
# service (bash tools/run.sh): starts the routing stand-in on the managed
# engine address (127.0.0.1:5000) unless an engine already answers there,
# computes the year's six matrices for its active network with a progress
# line, activates them and exports a transfer package into the current
# folder.
#
#   bash tools/demo_matrix.sh                 # 2026, blocks of 40
#   BLOCK_SIZE=50 bash tools/demo_matrix.sh
#   PACKAGE=matrisler.zip bash tools/demo_matrix.sh
#
# The stand-in's values are synthetic (great-circle distance x 1.3 at
# 60 km/h), not road data. Needs curl and /usr/bin/python3 (json module).
set -euo pipefail
caller_dir=$PWD
cd "$(dirname "$0")/.."

source tools/demo_common.sh
BLOCK_SIZE="${BLOCK_SIZE:-40}"
STANDIN="${STANDIN:-build/release/tools/routing_standin/velotrasan-routing-standin}"
LOCAL=(-H 'X-Velotrasan-Client: local-ui')

work=$(mktemp -d)
standin_pid=""
cleanup() {
  [ -n "$standin_pid" ] && kill "$standin_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

if ! curl -s -o /dev/null 'http://127.0.0.1:5000/table/v1/driving/28.979,41.015;28.981,41.016?sources=0'; then
  [ -x "$STANDIN" ] || cmake --build build/release --target velotrasan-routing-standin >/dev/null
  "$STANDIN" --port 5000 >"$work/standin.log" 2>&1 &
  standin_pid=$!
  sleep 0.5
  echo "Yönlendirme yerine geçen sunucu 127.0.0.1:5000 adresinde başlatıldı (sentetik değerler)."
fi

# post <path> <answer file> [curl arguments]: the HTTP status of a local POST.
post() {
  local path=$1 out=$2
  shift 2
  curl -s -o "$out" -w '%{http_code}' -X POST "$BASE$path" "${LOCAL[@]}" "$@"
}
refused() {
  echo "$1 (HTTP $2): $(json_get 'd["detail"]["message"] if isinstance(d.get("detail"), dict) else d' <"$3")" >&2
  exit 1
}

curl -s "$BASE/api/matrices/preview/$YEAR?block_size=$BLOCK_SIZE" >"$work/preview.json"
json_get '"Önizleme: %d mağaza, %d ilçe; %d blok, %d hücre" % (d["store_count"], d["district_count"], d["total_blocks"], d["total_cells"])' \
  <"$work/preview.json" || refused "Önizleme alınamadı" "?" "$work/preview.json"

code=$(post /api/matrices/jobs "$work/job.json" -H 'Content-Type: application/json' \
  --data-binary "{\"year\": $YEAR, \"block_size\": $BLOCK_SIZE}")
[ "$code" = "202" ] || refused "Matris işi başlatılamadı" "$code" "$work/job.json"
job_id=$(json_get 'd["id"]' <"$work/job.json")
echo "Matris işi $job_id sırada."

while true; do
  curl -s "$BASE/api/matrices/jobs/$job_id" >"$work/job.json"
  status=$(json_get 'd["status"]' <"$work/job.json")
  printf '\r%-100s' "$(json_get '"%s %%%.0f %s" % (d["status"], d["progress"]["percent"], d["progress"]["message"])' <"$work/job.json")"
  case "$status" in queued | running | cancelling) sleep 1 ;; *) break ;; esac
done
echo
if [ "$status" != "completed" ]; then
  echo "Matris işi $status: $(json_get '(d.get("error") or {}).get("message", "")' <"$work/job.json")" >&2
  exit 1
fi

code=$(post "/api/matrices/jobs/$job_id/activate" "$work/active.json")
[ "$code" = "200" ] || refused "Etkinleştirilemedi" "$code" "$work/active.json"
json_get '"Etkin matris: revizyon %s (%s)" % (d["revision_id"], d["message"])' <"$work/active.json"

package="${PACKAGE:-$work/package.zip}"
[ -n "${PACKAGE:-}" ] && [[ "$package" != /* ]] && package="$caller_dir/$package"
code=$(curl -s -D "$work/headers" -o "$package" -w '%{http_code}' "$BASE/api/matrices/active/$YEAR/export" "${LOCAL[@]}")
[ "$code" = "200" ] || refused "Paket dışa aktarılamadı" "$code" "$package"
name=$(sed -n 's/.*filename="\{0,1\}\([^";]*\)"\{0,1\}.*/\1/p' "$work/headers" | tr -d '\r' | head -1)
digest=$(grep -i '^X-Velotrasan-Package-SHA256:' "$work/headers" | tr -d '\r' | cut -d' ' -f2)
[ "$(sha256sum "$package" | cut -d' ' -f1)" = "$digest" ] || { echo "Paket özeti eşleşmiyor." >&2; exit 1; }
if [ -z "${PACKAGE:-}" ]; then
  package_out="$caller_dir/$name"
  mv "$package" "$package_out"
  package="$package_out"
fi
echo "Taşıma paketi: $package ($(du -h "$package" | cut -f1), SHA-256 $digest)"
