#!/usr/bin/env bash
# Submits a Stage 1 scenario for 2026 to the running service (bash
# tools/run.sh), follows it with a one-line progress display, and prints the
# artifact download links and the management report's state.
#
#   bash tools/demo.sh                 # 16 transfer centres
#   DEPOT_COUNT=20 bash tools/demo.sh
#
# Needs only curl and /usr/bin/python3 (json module).
set -euo pipefail
cd "$(dirname "$0")/.."

DEPOT_COUNT="${DEPOT_COUNT:-16}"
RUNTIME_ROOT="${VELOTRASAN_APP_RUNTIME_ROOT:-$PWD/runtime}"
source tools/demo_common.sh

body=$("$PY" -c 'import json, sys
print(json.dumps({"year": int(sys.argv[1]), "name": "Örnek Stage 1",
                  "parameters": {"depot_count": int(sys.argv[2])}}, ensure_ascii=False))' "$YEAR" "$DEPOT_COUNT")

response=$(mktemp)
trap 'rm -f "$response"' EXIT
submit_run "$body" "$response"
run_id=$(json_get 'd["id"]' <"$response")
echo "Stage 1 çalışması gönderildi: $run_id ($YEAR, $DEPOT_COUNT merkez)"

# Progress until the run ends, then until the report is no longer pending.
progress_line='"%3d%%  %-12s %s" % (d["progress"]["percent"], d["progress"]["phase"], d["progress"]["message"])'
last=""
status=""
report_wait=0
while :; do
  curl -sf "$BASE/api/runs/$run_id" -o "$response" || { echo "Çalışma okunamadı." >&2; exit 1; }
  line=$(json_get "$progress_line" <"$response")
  status=$(json_get 'd["status"]' <"$response")
  report=$(json_get 'd["management_report"]["status"]' <"$response")
  if [ "$line" != "$last" ]; then
    if [ -t 1 ]; then printf '\r\033[K%s' "$line"; else printf '%s\n' "$line"; fi
    last="$line"
  fi
  case "$status" in
    succeeded)
      # The report follows the run; wait for it a few minutes at most.
      if [ "$report" != "pending" ] && [ "$report" != "generating" ]; then break; fi
      report_wait=$((report_wait + 1))
      [ "$report_wait" -le 300 ] || break ;;
    failed|cancelled) break ;;
  esac
  sleep 1
done
if [ -t 1 ]; then echo; fi

echo "Durum: $status"
if [ "$status" != "succeeded" ]; then
  json_get '"Hata: %s: %s" % (d["error"]["type"], d["error"]["message"]) if d.get("error") else ""' <"$response"
  exit 1
fi
json_get '"Amaç değeri: %.4f · %s mağaza · %s merkez" % (float(d["result"]["metrics"].get("objective") or 0), d["result"]["metrics"].get("store_count"), d["result"]["metrics"].get("selected_depot_count"))' <"$response"

echo "Çıktılar:"
json_get '"\n".join("  %-30s %s" % (a["name"], "'"$BASE"'/api/runs/%s/artifacts/%s" % (d["id"], a["id"])) for a in (d["result"] or {}).get("artifacts", []))' <"$response"

echo "Yönetim raporu: $(json_get 'd["management_report"]["status"] + " · " + d["management_report"]["message"]' <"$response")"
json_get '"\n".join("  " + l["message"] for l in d["logs"] if l["level"] != "info" and "rapor" in l["message"].lower())' <"$response"
report_id=$(json_get 'd["management_report"].get("artifact_id")' <"$response")
if [ -n "$report_id" ]; then
  echo "  İndir: $BASE/api/runs/$run_id/artifacts/$report_id"
  name=$(json_get 'next((a["name"] for a in d["result"]["artifacts"] if a["id"] == d["management_report"]["artifact_id"]), "")' <"$response")
  local_path="$RUNTIME_ROOT/runs/$run_id/workspace/Results/$name"
  if [ -n "$name" ] && [ -f "$local_path" ]; then echo "  Dosya: $local_path"; fi
fi
