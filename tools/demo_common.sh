# Shared by the demo scripts (sourced from the checkout root): the service
# address, the JSON helper and the check that the service answers.

BASE="${VELOTRASAN_URL:-http://127.0.0.1:8787}"
YEAR="${DEMO_YEAR:-2026}"
PY=/usr/bin/python3

# json_get <expression>: evaluates a Python expression over the JSON document
# on standard input (bound to `d`) and prints the result.
json_get() {
  "$PY" -c 'import json, sys
d = json.load(sys.stdin)
v = eval(sys.argv[1], {"d": d})
print("" if v is None else v)' "$1"
}

if ! curl -sf "$BASE/api/health" >/dev/null; then
  echo "Servis $BASE adresinde yanıt vermiyor. Önce başka bir terminalde: bash tools/run.sh" >&2
  exit 1
fi

# activate_valid_batch <imports route> <batch file> <answer file>: activates
# the uploaded batch when it is valid and ACTIVATE is 1 (returns 1 when there
# is nothing to activate); on a refusal prints the answer and exits.
activate_valid_batch() {
  local status batch_id code
  status=$(json_get 'd["status"]' <"$2")
  batch_id=$(json_get 'd["id"]' <"$2")
  if [ "$status" != "valid" ] || [ "${ACTIVATE:-1}" != "1" ]; then
    return 1
  fi
  code=$(curl -s -o "$3" -w '%{http_code}' -X POST "$BASE$1/$batch_id/activate" -H 'X-Velotrasan-Client: local-ui')
  if [ "$code" != "200" ]; then
    echo "Etkinleştirilemedi (HTTP $code):" >&2
    cat "$3" >&2
    echo >&2
    exit 1
  fi
}

# submit_run <JSON body> <response file>: posts the scenario to /api/runs and
# leaves the answer in the file; on a refusal prints its message and exits.
submit_run() {
  local code
  code=$(curl -s -o "$2" -w '%{http_code}' -X POST "$BASE/api/runs" \
    -H 'Content-Type: application/json' -H 'X-Velotrasan-Client: local-ui' --data-binary "$1")
  if [ "$code" != "202" ]; then
    echo "Çalışma gönderilemedi (HTTP $code):" >&2
    json_get '(lambda x: x.get("message") if isinstance(x, dict) else x)(d.get("detail", d))' <"$2" >&2 \
      || cat "$2" >&2
    exit 1
  fi
}
