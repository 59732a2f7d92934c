#!/usr/bin/env bash
# The demand data path of a planning year, through the running service
# (bash tools/run.sh): downloads the frequency template, uploads the year's
# frequency and pallet workbooks, prints the validation findings and totals,
# and makes the batch the year's active demand.
#
#   bash tools/demo_demand.sh                       # Data/faz4_*_2026.xlsx
#   bash tools/demo_demand.sh Frekans.xlsx Palet.xlsx
#   ACTIVATE=0 bash tools/demo_demand.sh            # validate only
#
# Needs only curl and /usr/bin/python3 (json module).
set -euo pipefail
cd "$(dirname "$0")/.."

source tools/demo_common.sh
ACTIVATE="${ACTIVATE:-1}"
FREQUENCY="${1:-Data/faz4_frakans_$YEAR.xlsx}"
PALLET="${2:-Data/faz4_palet_$YEAR.xlsx}"

for f in "$FREQUENCY" "$PALLET"; do
  [ -f "$f" ] || { echo "Dosya bulunamadı: $f" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

code=$(curl -s -o "$work/template.xlsx" -w '%{http_code}' "$BASE/api/data/templates/$YEAR/frequency")
if [ "$code" = "200" ]; then
  echo "Şablon indirildi: $(du -h "$work/template.xlsx" | cut -f1) ($BASE/api/data/templates/$YEAR/frequency)"
else
  echo "Şablon indirilemedi (HTTP $code)." >&2
fi

code=$(curl -s -o "$work/batch.json" -w '%{http_code}' -X POST "$BASE/api/data/imports" \
  -H 'X-Velotrasan-Client: local-ui' \
  -F "year=$YEAR" \
  -F "frequency_file=@$FREQUENCY;type=application/vnd.openxmlformats-officedocument.spreadsheetml.sheet" \
  -F "pallet_file=@$PALLET;type=application/vnd.openxmlformats-officedocument.spreadsheetml.sheet")
if [ "$code" != "201" ]; then
  echo "Yükleme reddedildi (HTTP $code):" >&2
  cat "$work/batch.json" >&2
  echo >&2
  exit 1
fi

"$PY" - "$work/batch.json" <<'EOF'
import json, sys
batch = json.load(open(sys.argv[1], encoding="utf-8"))
v = batch["validation"]
s = v["summary"]
print(f"İçe aktarma {batch['id']}: {batch['status']} ({s['store_count']} mağaza)")
print(f"  Yıllık sevkiyat: {s['frequency']['annual_total']:,}  yıllık palet: {s['pallet']['annual_total']:,}".replace(",", "."))
for label, items in (("Hata", v["errors"]), ("Uyarı", v["warnings"])):
    for i in items[:10]:
        where = " ".join(str(i[k]) for k in ("kind", "row", "column") if i.get(k) is not None)
        print(f"  {label}: {i['code']} {where}: {i['message']}")
    if len(items) > 10:
        print(f"  ... {len(items) - 10} {label.lower()} daha")
c = s["changes"]
if c["monthly"]:
    print(f"  Önceki revizyona göre: {c['frequency_changed_cells']} frekans, {c['pallet_changed_cells']} palet hücresi değişti")
EOF

activate_valid_batch /api/data/imports "$work/batch.json" "$work/active.json" || exit 0
"$PY" - "$work/active.json" <<'EOF'
import json, sys
a = json.load(open(sys.argv[1], encoding="utf-8"))
print(f"{a['year']} talebi etkin: revizyon {a['revision_id']}")
EOF
