#!/usr/bin/env bash
# Runs Stage 2 for one month on the running service (bash tools/run.sh):
# picks the newest eligible Stage 1 run of the year as source (submits one
# with tools/demo.sh when there is none), shows its Stage 2 context and the
# scenario preview, submits the run, follows it, downloads its files, checks
# their size and SHA-256, and prints the link of the run's management report.
#
#   bash tools/demo_stage2.sh                       # capacity summary, March 2026
#   MONTH=7 bash tools/demo_stage2.sh
#   SOURCE_RUN_ID=<32 hex> bash tools/demo_stage2.sh
#   MODE=all_depots_actual bash tools/demo_stage2.sh          # routes of every centre
#   MODE=single_depot [DEPOT_ID=<centre>] bash tools/demo_stage2.sh  # one centre (default: the first)
#   TIME_LIMIT_SECONDS=5 MODE=all_depots_actual bash tools/demo_stage2.sh  # search time per centre
#
# Needs only curl, sha256sum and /usr/bin/python3 (json module).
set -euo pipefail
cd "$(dirname "$0")/.."

MONTH="${MONTH:-3}"
CAPACITY="${VEHICLE_CAPACITY:-18}"
MODE="${MODE:-all_depots_summary}"
HEADER='X-Velotrasan-Client: local-ui'
source tools/demo_common.sh

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The source: given, or the newest eligible Stage 1 run of the year.
source_id="${SOURCE_RUN_ID:-}"
if [ -z "$source_id" ]; then
  curl -sf "$BASE/api/stage2/sources?year=$YEAR" -o "$tmp/sources.json"
  json_get 'd["message"]' <"$tmp/sources.json"
  source_id=$(json_get 'd["sources"][0]["id"] if d["sources"] else ""' <"$tmp/sources.json")
  if [ -z "$source_id" ]; then
    echo "Önce bir Stage 1 çalışması yapılıyor (tools/demo.sh)."
    bash tools/demo.sh >/dev/null
    curl -sf "$BASE/api/stage2/sources?year=$YEAR" -o "$tmp/sources.json"
    source_id=$(json_get 'd["sources"][0]["id"] if d["sources"] else ""' <"$tmp/sources.json")
    [ -n "$source_id" ] || { echo "Stage 2'ye uygun Stage 1 kaynağı yok." >&2; exit 1; }
  fi
fi

curl -sf "$BASE/api/runs/$source_id/stage2-context" -o "$tmp/context.json" \
  || { echo "Kaynak çalışma okunamadı: $source_id" >&2; exit 1; }
echo "Kaynak Stage 1 çalışması: $source_id"
json_get '"  %s (%d merkez, %d ay)" % (d["message"], len(d["depots"]), len(d["months"]))' <"$tmp/context.json"
json_get '"\n".join("  ✓ " + c for c in d["checks"])' <"$tmp/context.json"
[ "$(json_get 'd["eligible"]' <"$tmp/context.json")" = "True" ] || exit 1

depot_id=""
if [ "$MODE" = "single_depot" ]; then
  depot_id="${DEPOT_ID:-$(json_get 'd["depots"][0]["id"]' <"$tmp/context.json")}"
fi
body=$("$PY" -c 'import json, sys
parameters = {"month": int(sys.argv[3]), "vehicle_capacity": int(sys.argv[4])}
if sys.argv[6]:
    parameters["depot_id"] = sys.argv[6]
if sys.argv[7]:
    parameters["time_limit_seconds"] = int(sys.argv[7])
print(json.dumps({"year": int(sys.argv[1]), "name": "Örnek Stage 2 " + sys.argv[5], "stage": "stage2",
                  "mode": sys.argv[5], "source_run_id": sys.argv[2], "parameters": parameters},
                 ensure_ascii=False))' "$YEAR" "$source_id" "$MONTH" "$CAPACITY" "$MODE" "$depot_id" "${TIME_LIMIT_SECONDS:-}")

curl -s -X POST "$BASE/api/scenarios/preview" -H 'Content-Type: application/json' -H "$HEADER" \
  --data-binary "$body" -o "$tmp/preview.json"
echo "Önizleme: $(json_get 'd["message"]' <"$tmp/preview.json")"

submit_run "$body" "$tmp/run.json"
run_id=$(json_get 'd["id"]' <"$tmp/run.json")
echo "Stage 2 çalışması ($MODE${depot_id:+, merkez $depot_id}) gönderildi: $run_id"

started=$(date +%s.%N)
status=""
while :; do
  curl -sf "$BASE/api/runs/$run_id" -o "$tmp/run.json" || { echo "Çalışma okunamadı." >&2; exit 1; }
  status=$(json_get 'd["status"]' <"$tmp/run.json")
  case "$status" in succeeded|failed|cancelled) break ;; esac
  sleep 0.2
done
elapsed=$("$PY" -c 'import sys, time; print("%.1f" % (time.time() - float(sys.argv[1])))' "$started")
echo "Durum: $status (${elapsed} sn)"
if [ "$status" != "succeeded" ]; then
  json_get '"Hata: %s: %s" % (d["error"]["type"], d["error"]["message"]) if d.get("error") else ""' <"$tmp/run.json"
  exit 1
fi
json_get '"%(month)s · %(depot_count)s merkez · %(store_count)s mağaza · %(total_pallet)s palet · %(total_visits)s ziyaret · en az %(required_vehicles_lower_bound)s araç turu" % d["result"]["metrics"]' <"$tmp/run.json"
if [ "$MODE" != "all_depots_summary" ]; then
  json_get '"%(route_count)s tur · %(total_distance_km)s km · %(batch_count)s grup" % d["result"]["metrics"]' <"$tmp/run.json"
fi

# Download every file of the run and check it against the run record.
pick() { json_get "next(a[\"$2\"] for a in d[\"result\"][\"artifacts\"] if a[\"id\"] == \"$1\")" <"$tmp/run.json"; }
for artifact in $(json_get '" ".join(a["id"] for a in d["result"]["artifacts"] if a["id"].startswith("stage2-"))' <"$tmp/run.json"); do
  name=$(pick "$artifact" name)
  size=$(pick "$artifact" size_bytes)
  sha=$(pick "$artifact" sha256)
  url="$BASE/api/runs/$run_id/artifacts/$artifact"
  curl -sf "$url" -o "$tmp/$name" || { echo "Dosya indirilemedi: $url" >&2; exit 1; }
  got_size=$(stat -c %s "$tmp/$name")
  got_sha=$(sha256sum "$tmp/$name" | cut -d' ' -f1)
  if [ "$got_size" != "$size" ] || [ "$got_sha" != "$sha" ]; then
    echo "İndirilen dosya kayıtla uyuşmuyor: $name ($got_size/$size bayt)." >&2
    exit 1
  fi
  echo "İndirildi ve doğrulandı: $name ($size bayt, SHA-256 $sha)"
  echo "  İndir: $url"
  echo "İlk satırlar:"
  head -n 6 "$tmp/$name" | sed 's/^\xEF\xBB\xBF//; s/^/  /'
  echo "  ..."
  tail -n 1 "$tmp/$name" | sed 's/^/  /'
done

# The management report follows the run.
for _ in $(seq 1 150); do
  report=$(json_get 'd["management_report"]["status"]' <"$tmp/run.json")
  [ "$report" = "pending" ] || [ "$report" = "generating" ] || break
  sleep 0.2
  curl -sf "$BASE/api/runs/$run_id" -o "$tmp/run.json" || break
done
echo "Yönetim raporu: $(json_get 'd["management_report"]["status"] + " · " + d["management_report"]["message"]' <"$tmp/run.json")"
report_id=$(json_get 'd["management_report"].get("artifact_id")' <"$tmp/run.json")
if [ -n "$report_id" ]; then
  echo "  İndir: $BASE/api/runs/$run_id/artifacts/$report_id"
fi
