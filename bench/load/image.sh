#!/usr/bin/env bash
# Load test of GET /image/:id/:type on the stand-in image server
# (bench/image_server.cc: the real listener, router and image route, one
# task whose thumbnail is already made):
#
#   1. cached thumbnail requests per second next to GET /info, on the same
#      server with the same wrk settings, alternated info/thumbnail twice;
#   2. a 20 MB original over loopback: one client's throughput (5 runs);
#   3. the server's resident memory (VmRSS, sampled every 20 ms) while 16
#      clients download that original at once, next to its idle VmRSS.
#
#   bench/load/image.sh        # builds build/release/bench/image_server
#   IMAGE_SERVER=path DURATION=5s THREADS=2 CONNECTIONS=16 bench/load/image.sh
#
# The request log goes to /dev/null.
set -euo pipefail
cd "$(dirname "$0")/../.."
here=bench/load
bin=${IMAGE_SERVER:-build/release/bench/image_server}
if [[ -z "${IMAGE_SERVER:-}" ]]; then
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build/release --target image_server >/dev/null
fi
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

work=$(mktemp -d)
# A made thumbnail: a PNG of the corpus under an extension-less cache name.
thumb=$work/L3BpY3MvcGhvdG8uanBn
cp "${THUMBNAIL:-../shared/corpus/png/logo_306x275_rgba_nochunks.png}" "$thumb"
original=$work/photo.jpg
{ printf '\xff\xd8\xff\xe0'; head -c $((20 * 1000 * 1000 - 4)) /dev/urandom; } >"$original"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$bin" "$port" "$thumb" "$original" >/dev/null 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
base=http://127.0.0.1:$port
for _ in $(seq 100); do
  curl -sf "$base/info" >/dev/null && break
  sleep 0.05
done
curl -sf "$base/image/1/thumbnail" -o "$work/got"
cmp -s "$work/got" "$thumb" || { echo "thumbnail not served" >&2; exit 1; }

echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; thumbnail $(stat -c %s "$thumb") bytes"
args=(-t "${THREADS:-2}" -c "${CONNECTIONS:-16}" -d "${DURATION:-10s}" --latency)
for round in 1 2; do
  BENCH_PATH=/info wrk "${args[@]}" -s "$here/path.lua" "$base" | grep '^RESULT'
  BENCH_PATH=/image/1/thumbnail wrk "${args[@]}" -s "$here/path.lua" "$base" | grep '^RESULT'
done

rss() { awk '/^VmRSS/ {print $2}' "/proc/$pid/status"; }
echo "20 MB original, one client (MB/s):"
for run in 1 2 3 4 5; do
  curl -s -o /dev/null -w '%{speed_download}\n' "$base/image/1/original" |
    awk '{printf "  %.0f", $1 / 1e6}'
done
echo
idle=$(rss)
peak=$idle
start=$(date +%s.%N)
clients=()
for c in $(seq 16); do
  curl -s -o /dev/null "$base/image/1/original" &
  clients+=($!)
done
alive() { for p in "${clients[@]}"; do kill -0 "$p" 2>/dev/null && return 0; done; return 1; }
while alive; do
  now=$(rss)
  ((now > peak)) && peak=$now
  sleep 0.02
done
wait "${clients[@]}"
end=$(date +%s.%N)
awk -v s="$start" -v e="$end" 'BEGIN {printf "16 clients x 20 MB: %.2f s, %.0f MB/s in all\n", e - s, 16 * 20 / (e - s)}'
echo "server VmRSS: idle ${idle} kB, peak while serving 16 clients ${peak} kB"
