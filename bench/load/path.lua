-- GET of the path in BENCH_PATH (default /info), reported under that name.
wrk.method = "GET"
wrk.path = os.getenv("BENCH_PATH") or "/info"

local summary_name = "GET " .. wrk.path

function done(summary, latency, requests)
  local seconds = summary.duration / 1e6
  io.write(string.format("RESULT %-28s %10.0f calls/s  p99 %8.3f ms  errors %d  %6.1f MB/s\n",
    summary_name, summary.requests / seconds, latency:percentile(99) / 1000,
    summary.errors.connect + summary.errors.read + summary.errors.write +
    summary.errors.status + summary.errors.timeout,
    summary.bytes / seconds / 1e6))
end
