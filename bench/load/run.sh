#!/usr/bin/env bash
# Load test of the service host: starts the release binary on a free
# loopback port and runs wrk against GET /info and one unary gRPC-Web call,
# printing calls/s and the 99th-percentile latency of each.
#
#   bench/load/run.sh                 # build/release/src/imgsvc, 10 s each
#   IMGSVC=path/to/imgsvc DURATION=5s THREADS=2 CONNECTIONS=16 bench/load/run.sh
#
# The service's request log goes to /dev/null, so it costs what it costs in
# production minus the terminal.
set -euo pipefail
cd "$(dirname "$0")/../.."
here=bench/load
bin=${IMGSVC:-build/release/src/imgsvc}
if [[ -z "${IMGSVC:-}" ]]; then
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build/release --target imgsvc >/dev/null
fi
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$bin" -port "$port" >/dev/null 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true' EXIT

for _ in $(seq 100); do
  curl -sf "http://127.0.0.1:$port/info" >/dev/null && break
  sleep 0.05
done
curl -sf "http://127.0.0.1:$port/info" >/dev/null || { echo "service did not start" >&2; exit 1; }

# The service's CPU time (user + system, in clock ticks) so far.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)

echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
args=(-t "${THREADS:-2}" -c "${CONNECTIONS:-16}" -d "${DURATION:-10s}" --latency)
# Calls per second depend on what else the machine runs; the service's CPU
# time per call much less so, and it is printed after each result.
for script in info unary; do
  before=$(cpu_ticks)
  result=$(wrk "${args[@]}" -s "$here/$script.lua" "http://127.0.0.1:$port" | grep '^RESULT')
  after=$(cpu_ticks)
  calls=$(awk '{print $NF}' <<<"$result")
  echo "$result  cpu $(awk -v t=$((after - before)) -v hz="$hz" -v n="$calls" 'BEGIN {printf "%.1f", (n > 0 ? t / hz * 1e6 / n : 0)}') us/call"
done
