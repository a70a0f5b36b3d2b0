-- GET /info, the plain HTTP liveness route.
wrk.method = "GET"
wrk.path = "/info"

local summary_name = "GET /info"

function done(summary, latency, requests)
  local seconds = summary.duration / 1e6
  io.write(string.format("RESULT %-28s %10.0f calls/s  p99 %8.3f ms  errors %d  calls %d\n",
    summary_name, summary.requests / seconds, latency:percentile(99) / 1000,
    summary.errors.connect + summary.errors.read + summary.errors.write +
    summary.errors.status + summary.errors.timeout, summary.requests))
end
