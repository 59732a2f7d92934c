#!/usr/bin/env bash
# The distance and duration matrices of a planning year, through the running
# service (bash tools/run.sh): computes the year's six matrices for its
# active network with a progress line, activates them and exports a transfer
# package into the current folder.
#
#   bash tools/demo_matrix.sh                 # 2026, blocks of 40
#   BLOCK_SIZE=50 bash tools/demo_matrix.sh
#   PACKAGE=matrisler.zip bash tools/demo_matrix.sh
#
# Matrix jobs are computed only against the service's managed routing engine
# (its own container, serving its sealed road data). When the service has
# that engine ready, the job runs there. Otherwise (a machine without Docker,
# a fresh machine after the Run command) the demo starts a second service of
# its own in development mode, in a temporary folder, whose container tool
# is the scripted stand-in (tests/support/docker_standin.py) and whose
# "engine container" is the routing stand-in on 127.0.0.1:5000: there it
# prepares the (placeholder) road data, starts the engine, computes the
# matrices and exports them, and imports the package into the running
# service. The running service's rules are never relaxed.
#
# When the year has no managed network yet, the year's network template is
# uploaded unchanged and activated first (as tools/demo_network.sh does).
#
# The stand-in's values are synthetic (great-circle distance x 1.3 at
# 60 km/h), not road data. Needs curl and /usr/bin/python3 (json module).
set -euo pipefail
caller_dir=$PWD
cd "$(dirname "$0")/.."
root=$PWD

source tools/demo_common.sh
BLOCK_SIZE="${BLOCK_SIZE:-40}"
BUILD_DIR="${BUILD_DIR:-build/release}"
SERVICE_BIN="${SERVICE_BIN:-$BUILD_DIR/app/velotrasan}"
STANDIN="${STANDIN:-$BUILD_DIR/tools/routing_standin/velotrasan-routing-standin}"
CONTAINER_TOOL="$root/tests/support/docker_standin.py"
LOCAL=(-H 'X-Velotrasan-Client: local-ui')

work=$(mktemp -d)
helper_pid=""
HELPER=""
cleanup() {
  if [ -n "$helper_pid" ]; then
    curl -s -o /dev/null -X POST "$HELPER/api/osrm/stop" "${LOCAL[@]}" || true
    kill "$helper_pid" 2>/dev/null || true
    wait "$helper_pid" 2>/dev/null || true
  fi
  # The stand-in engine the scripted container tool started, if any is left.
  if [ -f "$work/runtime/docker-config/standin-state.json" ]; then
    "$PY" - "$work/runtime/docker-config/standin-state.json" <<'PYEOF' || true
import json, os, signal, sys
state = json.load(open(sys.argv[1], encoding="utf-8"))
for c in state.get("containers", {}).values():
    pid = c.get("_pid")
    command = c.get("Config", {}).get("Cmd", [])
    if isinstance(pid, int) and command[:1] == ["osrm-routed"] and "--trial=true" not in command:
        try:
            os.kill(pid, signal.SIGTERM)
        except OSError:
            pass
PYEOF
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# post <base> <path> <answer file> [curl arguments]: the HTTP status of a local POST.
post() {
  local base=$1 path=$2 out=$3
  shift 3
  curl -s -o "$out" -w '%{http_code}' -X POST "$base$path" "${LOCAL[@]}" "$@"
}
refused() {
  echo "$1 (HTTP $2): $(json_get 'd["detail"]["message"] if isinstance(d.get("detail"), dict) else d' <"$3" 2>/dev/null || cat "$3")" >&2
  exit 1
}
# wait_job <base> <job id> <answer file>: follows a matrix job on one line until it ends.
wait_job() {
  local base=$1 id=$2 out=$3 status
  while true; do
    curl -s "$base/api/matrices/jobs/$id" >"$out"
    status=$(json_get 'd["status"]' <"$out")
    printf '\r%-100s' "$(json_get '"%s %%%.0f %s" % (d["status"], d["progress"]["percent"], d["progress"]["message"])' <"$out")"
    case "$status" in queued | running | cancelling) sleep 1 ;; *) break ;; esac
  done
  echo
  if [ "$status" != "completed" ]; then
    echo "Matris işi $status: $(json_get '(d.get("error") or {}).get("message", "")' <"$out")" >&2
    exit 1
  fi
}
network_hash() { curl -s "$1/api/network/active/$YEAR" | json_get 'd.get("network_hash") if d.get("status") == "active" else ""'; }

# 1. The year's managed network.
if [ -z "$(network_hash "$BASE")" ]; then
  echo "$YEAR için yönetilen ağ yok; ağ şablonu değiştirilmeden yüklenip etkinleştiriliyor."
  bash tools/demo_network.sh >/dev/null
  [ -n "$(network_hash "$BASE")" ] || { echo "$YEAR ağı etkinleştirilemedi." >&2; exit 1; }
fi

curl -s "$BASE/api/matrices/preview/$YEAR?block_size=$BLOCK_SIZE" >"$work/preview.json"
json_get '"Önizleme: %d mağaza, %d ilçe; %d blok, %d hücre" % (d["store_count"], d["district_count"], d["total_blocks"], d["total_cells"])' \
  <"$work/preview.json" || refused "Önizleme alınamadı" "?" "$work/preview.json"

engine_ready=$(curl -s "$BASE/api/osrm/status" | json_get 'd.get("ready") is True' 2>/dev/null || echo False)
if [ "$engine_ready" = "True" ]; then
  # 2a. The service's own managed engine computes the matrices.
  code=$(post "$BASE" /api/matrices/jobs "$work/job.json" -H 'Content-Type: application/json' \
    --data-binary "{\"year\": $YEAR, \"block_size\": $BLOCK_SIZE}")
  [ "$code" = "202" ] || refused "Matris işi başlatılamadı" "$code" "$work/job.json"
  job_id=$(json_get 'd["id"]' <"$work/job.json")
  echo "Matris işi $job_id sırada."
  wait_job "$BASE" "$job_id" "$work/job.json"
else
  # 2b. A development-mode service of the demo's own, with the scripted
  # container tool and the routing stand-in as its managed engine.
  echo "Servisin yönetilen rota motoru hazır değil; demo kendi geliştirme servisini rota motoru yerine geçen sunucuyla başlatıyor (sentetik değerler)."
  for target in "$SERVICE_BIN:velotrasan" "$STANDIN:velotrasan-routing-standin"; do
    [ -x "${target%%:*}" ] || cmake --build "$BUILD_DIR" --target "${target##*:}" >/dev/null
  done
  if curl -s -o /dev/null --max-time 2 'http://127.0.0.1:5000/'; then
    echo "127.0.0.1:5000 adresinde başka bir servis çalışıyor; yönetilen rota motoru bu adresi kullanır. Onu durdurup yeniden deneyin." >&2
    exit 1
  fi
  runtime="$work/runtime"
  mkdir -p "$runtime/docker-config" "$runtime/osrm-runtime/turkey"
  printf 'velotrasan demo: yer tutucu yol verisi\n' >"$runtime/osrm-runtime/turkey/turkey-latest.osm.pbf"
  "$PY" - "$runtime/docker-config/standin-state.json" "$(realpath "$STANDIN")" <<'PYEOF'
import json, sys
image = "ghcr.io/project-osrm/osrm-backend:v26.7.3-debian"
state = {"daemon": "running", "server_version": "demo",
         "registry": {image: {"Id": "sha256:" + "b" * 64,
                              "RepoDigests": ["ghcr.io/project-osrm/osrm-backend@sha256:" + "a" * 64]}},
         "images": [], "containers": {}, "engine_program": sys.argv[2]}
json.dump(state, open(sys.argv[1], "w", encoding="utf-8"), indent=1)
PYEOF
  helper_port=$("$PY" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  HELPER="http://127.0.0.1:$helper_port"
  VELOTRASAN_PROJECT_ROOT="$root" VELOTRASAN_APP_RUNTIME_ROOT="$runtime" VELOTRASAN_API_HOST=127.0.0.1 \
    VELOTRASAN_API_PORT="$helper_port" VELOTRASAN_OSRM_DOCKER_CLI="$CONTAINER_TOOL" \
    "$SERVICE_BIN" serve >"$work/helper.log" 2>&1 &
  helper_pid=$!
  for _ in $(seq 1 300); do
    curl -sf -o /dev/null "$HELPER/api/health" && break
    kill -0 "$helper_pid" 2>/dev/null || { cat "$work/helper.log" >&2; exit 1; }
    sleep 0.1
  done

  # The same network as the running service's: its template, unchanged.
  curl -s -o "$work/network.xlsx" "$BASE/api/network/templates/$YEAR"
  VELOTRASAN_URL="$HELPER" DEMO_YEAR="$YEAR" bash tools/demo_network.sh "$work/network.xlsx" >/dev/null
  if [ "$(network_hash "$HELPER")" != "$(network_hash "$BASE")" ]; then
    echo "Yardımcı servisin ağı çalışan servisin ağıyla eşleşmiyor; matris aktarılamaz." >&2
    exit 1
  fi

  code=$(post "$HELPER" /api/osrm/builds "$work/build.json")
  [ "$code" = "202" ] || refused "Yol verisi hazırlanamadı" "$code" "$work/build.json"
  build_id=$(json_get 'd["id"]' <"$work/build.json")
  while true; do
    curl -s "$HELPER/api/osrm/builds/$build_id" >"$work/build.json"
    status=$(json_get 'd["status"]' <"$work/build.json")
    case "$status" in queued | running | cancelling) sleep 0.5 ;; *) break ;; esac
  done
  [ "$status" = "completed" ] || refused "Yol verisi hazırlığı $status" "-" "$work/build.json"
  code=$(post "$HELPER" /api/osrm/start "$work/engine.json")
  [ "$code" = "200" ] || refused "Rota motoru başlatılamadı" "$code" "$work/engine.json"
  echo "Rota motoru yerine geçen sunucu 127.0.0.1:5000 adresinde hazır."

  code=$(post "$HELPER" /api/matrices/jobs "$work/job.json" -H 'Content-Type: application/json' \
    --data-binary "{\"year\": $YEAR, \"block_size\": $BLOCK_SIZE}")
  [ "$code" = "202" ] || refused "Matris işi başlatılamadı" "$code" "$work/job.json"
  helper_job=$(json_get 'd["id"]' <"$work/job.json")
  echo "Matris işi $helper_job sırada (yardımcı servis)."
  wait_job "$HELPER" "$helper_job" "$work/job.json"
  code=$(curl -s -o "$work/computed.zip" -w '%{http_code}' "$HELPER/api/matrices/jobs/$helper_job/export" "${LOCAL[@]}")
  [ "$code" = "200" ] || refused "Paket yardımcı servisten alınamadı" "$code" "$work/computed.zip"

  code=$(post "$BASE" "/api/matrices/imports?year=$YEAR&conflict_policy=reuse" "$work/job.json" \
    -H 'Content-Type: application/zip' --data-binary "@$work/computed.zip")
  [ "$code" = "201" ] || refused "Matris paketi içe aktarılamadı" "$code" "$work/job.json"
  job_id=$(json_get 'd["id"]' <"$work/job.json")
  echo "Matrisler servise aktarıldı: iş $job_id."
fi

code=$(post "$BASE" "/api/matrices/jobs/$job_id/activate" "$work/active.json")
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
