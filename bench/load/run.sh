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

echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
args=(-t "${THREADS:-2}" -c "${CONNECTIONS:-16}" -d "${DURATION:-10s}" --latency)
wrk "${args[@]}" -s "$here/info.lua" "http://127.0.0.1:$port" | grep '^RESULT'
wrk "${args[@]}" -s "$here/unary.lua" "http://127.0.0.1:$port" | grep '^RESULT'
