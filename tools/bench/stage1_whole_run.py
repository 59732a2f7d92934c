#!/usr/bin/env python3
"""Whole-run time of a sample-year Stage 1 run through the HTTP API.

Starts the built service on its own port with a temporary runtime folder
(so that it clashes with no other instance), submits Stage 1 runs for the
sample year in Data/ (write it first: build/release/tools/sample_data/
velotrasan-sample-data --data-dir Data) and prints, per run, the time from
the submit to the run's success as the client sees it, and the time the run
itself took (started_at to completed_at in run.json), then the median of
each next to the figures measured before the engine script read and wrote
its workbooks through the engine module.

    python3 tools/bench/stage1_whole_run.py [--build build/release] [--port 8797]
                                            [--runs 3] [--depots 16] [--year 2026]
                                            [--project-root DIR]

Only the standard library is used.
"""

import argparse
import datetime
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Medians measured on the development machine for the sample year 2026 with 16
# centres: submit->success, run, CPU seconds, conditions. "before": the
# previous script, which read and wrote its workbooks with pandas and openpyxl,
# and the previous engine, which stopped at the first local optimum.
BEFORE = {"before": (2.849, 2.811, 0.990, "median of 5, load average 15.5 on 2 CPUs, 2026-12-15")}


def request(base, path, body=None):
    data = None if body is None else json.dumps(body).encode("utf-8")
    req = urllib.request.Request(base + path, data=data, method="POST" if body is not None else "GET")
    req.add_header("Content-Type", "application/json")
    req.add_header("X-Velotrasan-Client", "local-ui")
    with urllib.request.urlopen(req, timeout=30) as answer:
        return answer.status, json.loads(answer.read().decode("utf-8"))


def parse_time(text):
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))


def wait_ready(base, process, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise SystemExit(f"service ended with exit code {process.returncode}")
        try:
            request(base, "/api/health")
            return
        except (urllib.error.URLError, ConnectionError, OSError):
            time.sleep(0.1)
    raise SystemExit("service did not become ready")


def cpu_seconds(pid):
    """CPU time of the service and of its ended children (the engine hosts), from /proc."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as handle:
            fields = handle.read().rsplit(")", 1)[1].split()
    except OSError:
        return float("nan")
    # utime, stime, cutime, cstime are fields 14-17 of the line (1-based).
    return sum(int(v) for v in fields[11:15]) / os.sysconf("SC_CLK_TCK")


def one_run(base, year, depots, pid):
    cpu_start = cpu_seconds(pid)
    start = time.monotonic()
    status, run = request(base, "/api/runs", {"year": year, "name": "Süre ölçümü",
                                              "parameters": {"depot_count": depots}})
    if status != 202:
        raise SystemExit(f"submit answered {status}: {run}")
    while True:
        _, run = request(base, "/api/runs/" + run["id"])
        if run["status"] in ("succeeded", "failed", "cancelled"):
            break
        time.sleep(0.01)
    end_to_end = time.monotonic() - start
    if run["status"] != "succeeded":
        raise SystemExit(f"run {run['status']}: {run.get('error')}")
    # The engine host is reaped as the run ends; the report may still be running.
    while run["management_report"]["status"] in ("pending", "generating"):
        time.sleep(0.05)
        _, run = request(base, "/api/runs/" + run["id"])
    cpu = cpu_seconds(pid) - cpu_start
    inner = (parse_time(run["completed_at"]) - parse_time(run["started_at"])).total_seconds()
    started = parse_time(run["started_at"])
    logs = [f"+{(parse_time(entry['timestamp']) - started).total_seconds():.3f} s  {entry['message']}"
             for entry in run.get("logs", []) if "timestamp" in entry]
    return end_to_end, inner, cpu, run["result"]["metrics"]["objective"], logs


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--port", type=int, default=8797)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--depots", type=int, default=16)
    parser.add_argument("--year", type=int, default=2026)
    parser.add_argument("--project-root", default=ROOT, help="project folder holding src/ and Data/")
    args = parser.parse_args()

    binary = os.path.join(args.build, "app", "velotrasan")
    if not os.path.isfile(binary):
        raise SystemExit(f"service not built: {binary}")
    runtime = tempfile.mkdtemp(prefix="velotrasan-stage1-bench-")
    env = dict(os.environ, VELOTRASAN_API_PORT=str(args.port), VELOTRASAN_APP_RUNTIME_ROOT=runtime,
               VELOTRASAN_PROJECT_ROOT=args.project_root)
    process = subprocess.Popen([binary, "serve"], env=env, cwd=args.project_root, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    base = f"http://127.0.0.1:{args.port}"
    try:
        wait_ready(base, process)
        results = [one_run(base, args.year, args.depots, process.pid) for _ in range(args.runs)]
    finally:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
        shutil.rmtree(runtime, ignore_errors=True)

    load = os.getloadavg()[0]
    print(f"Stage 1 through the API: year {args.year}, {args.depots} centres, {args.runs} runs "
          f"(load average {load:.1f} on {os.cpu_count()} CPUs)")
    print(f"{'run':>4} {'submit->success s':>18} {'run s':>8} {'CPU s':>8} {'objective':>12}")
    for i, (end_to_end, inner, cpu, objective, _) in enumerate(results, 1):
        print(f"{i:>4} {end_to_end:>18.3f} {inner:>8.3f} {cpu:>8.3f} {objective:>12.4f}")
    print("log of the last run (time after its start):")
    for line in results[-1][4]:
        print("  ", line)
    print()
    print("CPU s: service and engine host together, run and management report (steady under load).")
    print(f"{'':>8} {'submit->success s':>18} {'run s':>8} {'CPU s':>8}")
    for label, figures in BEFORE.items():
        print(f"{label:>8} {figures[0]:>18.3f} {figures[1]:>8.3f} {figures[2]:>8.3f}   (recorded, {figures[3]})")
    medians = [statistics.median(r[i] for r in results) for i in range(3)]
    print(f"{'now':>8} {medians[0]:>18.3f} {medians[1]:>8.3f} {medians[2]:>8.3f}   (median, this machine now)")


if __name__ == "__main__":
    sys.exit(main())
