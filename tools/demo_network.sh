#!/usr/bin/env bash
# The network master data path of a planning year, through the running
# service (bash tools/run.sh): downloads the year's network template
# (prefilled with the current stores and districts), uploads it unchanged,
# prints the findings and the differences to the current network, and makes
# the batch the year's active network.
#
#   bash tools/demo_network.sh                  # 2026, the template itself
#   bash tools/demo_network.sh Ag_2026.xlsx     # any filled-in network workbook
#   BASE_YEAR=2026 DEMO_YEAR=2027 bash tools/demo_network.sh   # 2027 from the 2026 network
#   ACTIVATE=0 bash tools/demo_network.sh       # validate only
#
# Needs only curl and /usr/bin/python3 (json module).
set -euo pipefail
cd "$(dirname "$0")/.."

source tools/demo_common.sh
BASE_YEAR="${BASE_YEAR:-}"
ACTIVATE="${ACTIVATE:-1}"


work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

query=""
[ -n "$BASE_YEAR" ] && query="?base_year=$BASE_YEAR"
WORKBOOK="${1:-$work/template.xlsx}"
code=$(curl -s -o "$work/template.xlsx" -w '%{http_code}' "$BASE/api/network/templates/$YEAR$query")
if [ "$code" != "200" ]; then
  echo "Şablon indirilemedi (HTTP $code):" >&2
  cat "$work/template.xlsx" >&2
  echo >&2
  exit 1
fi
echo "Şablon indirildi: $(du -h "$work/template.xlsx" | cut -f1) ($BASE/api/network/templates/$YEAR$query)"
[ -f "$WORKBOOK" ] || { echo "Dosya bulunamadı: $WORKBOOK" >&2; exit 1; }

form=(-F "year=$YEAR" -F "network_file=@$WORKBOOK;type=application/vnd.openxmlformats-officedocument.spreadsheetml.sheet")
[ -n "$BASE_YEAR" ] && form+=(-F "base_year=$BASE_YEAR")
code=$(curl -s -o "$work/batch.json" -w '%{http_code}' -X POST "$BASE/api/network/imports" \
  -H 'X-Velotrasan-Client: local-ui' "${form[@]}")
if [ "$code" != "201" ]; then
  echo "Yükleme reddedildi (HTTP $code):" >&2
  cat "$work/batch.json" >&2
  echo >&2
  exit 1
fi

"$PY" - "$work/batch.json" <<'PYEOF'
import json, sys
batch = json.load(open(sys.argv[1], encoding="utf-8"))
v = batch["validation"]
s = v["summary"]
print(f"İçe aktarma {batch['id']}: {batch['status']} ({s['store_count']} mağaza, {s['active_store_count']} etkin; "
      f"{s['district_count']} ilçe, {s['candidate_district_count']} aday, {s['fixed_district_count']} sabit)")
for label, items in (("Hata", v["errors"]), ("Uyarı", v["warnings"])):
    for i in items[:10]:
        where = " ".join(str(i[k]) for k in ("sheet", "row", "column", "entity_id") if i.get(k) is not None)
        print(f"  {label}: {i['code']} {where}: {i['message']}")
    if len(items) > 10:
        print(f"  ... {len(items) - 10} {label.lower()} daha")
for name, key in (("Mağazalar", "stores"), ("İlçeler", "districts")):
    d = s[key]
    print(f"  {name}: {d['added']} yeni, {d['removed']} çıkarılan, {d['changed']} değişen "
          f"({d['coordinate_changed']} koordinat, {d['metadata_changed']} bilgi), {d['unchanged']} aynı")
PYEOF

activate_valid_batch /api/network/imports "$work/batch.json" "$work/active.json" || exit 0
"$PY" - "$work/active.json" <<'PYEOF'
import json, sys
a = json.load(open(sys.argv[1], encoding="utf-8"))
print(f"{a['year']} ağı etkin: revizyon {a['revision_id']} ({a['store_count']} etkin mağaza, {a['district_count']} ilçe)")
PYEOF
