#!/usr/bin/env bash
# The planner's path on managed inputs, through the running service (bash
# tools/run.sh): the year's network template uploaded and activated
# (tools/demo_network.sh), its matrices computed and activated
# (tools/demo_matrix.sh), a Stage 1 run on those revisions (tools/demo.sh)
# and a Stage 2 route run of every centre from it (tools/demo_stage2.sh).
# Each step prints what its own script prints; the run links come last.
#
#   bash tools/demo_managed.sh
#   DEPOT_COUNT=12 MONTH=7 bash tools/demo_managed.sh
#
# Needs curl, sha256sum and /usr/bin/python3 (json module).
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/demo_common.sh

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== 1/4 Ağ ana verisi: şablon yükleniyor ve etkinleştiriliyor"
bash tools/demo_network.sh
echo
echo "== 2/4 Mesafe ve süre matrisleri"
PACKAGE="$work/matrisler.zip" bash tools/demo_matrix.sh
echo
echo "== 3/4 Stage 1 (etkin ağ ve matris revizyonlarıyla)"
bash tools/demo.sh | tee "$work/stage1.log"
run_id=$(sed -n 's/^Stage 1 çalışması gönderildi: \([0-9a-f]\{32\}\).*/\1/p' "$work/stage1.log" | head -1)
[ -n "$run_id" ] || { echo "Stage 1 çalışması bulunamadı." >&2; exit 1; }
curl -sf "$BASE/api/runs/$run_id" -o "$work/run.json"
[ "$(json_get 'd["status"]' <"$work/run.json")" = "succeeded" ] || { echo "Stage 1 çalışması başarısız." >&2; exit 1; }
json_get '"Kullanılan revizyonlar: ağ %s, matris %s" % (d["result"]["metrics"].get("network_revision_id"), d["result"]["metrics"].get("matrix_revision_id"))' \
  <"$work/run.json"
echo
echo "== 4/4 Stage 2 rota çalışması (tüm merkezler)"
SOURCE_RUN_ID="$run_id" MODE=all_depots_actual bash tools/demo_stage2.sh
