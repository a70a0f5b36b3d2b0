-- One unary gRPC-Web call in the binary framing: /Service/Restore with an
-- IdsRequest holding the id 1 (packed: tag 0x0a, length 1, value 1), framed
-- as flag 0, length 3. Override the method with UNARY_PATH.
wrk.method = "POST"
wrk.path = os.getenv("UNARY_PATH") or "/Service/Restore"
wrk.headers["Content-Type"] = "application/grpc-web+proto"
wrk.headers["X-Grpc-Web"] = "1"
wrk.body = "\0\0\0\0\3\10\1\1"

local summary_name = "POST " .. wrk.path

function done(summary, latency, requests)
  local seconds = summary.duration / 1e6
  io.write(string.format("RESULT %-28s %10.0f calls/s  p99 %8.3f ms  errors %d  calls %d\n",
    summary_name, summary.requests / seconds, latency:percentile(99) / 1000,
    summary.errors.connect + summary.errors.read + summary.errors.write +
    summary.errors.status + summary.errors.timeout, summary.requests))
end
