// The clock stream of SubscribeTick: one Tick per period until the call ends.
#ifndef RPC_TICK_STREAM_H_
#define RPC_TICK_STREAM_H_

#include <chrono>

#include "web/grpc_service.h"

namespace rpc {

inline constexpr std::chrono::milliseconds kTickPeriod{1000};

// Sends a Tick at start + k * `period` (k = 1, 2, ...) on a steady clock, so
// ticks do not drift, until `ctx` is done; then answers OK. Each Tick holds
// the Unix time in whole seconds at its scheduled instant. Failed sends are
// ignored. When a send stalls past later deadlines, those ticks are skipped
// rather than sent in a burst. Runs on the calling thread.
web::GrpcStatus ServeTicks(web::CallContext& ctx, web::ServerWriter& writer,
                           std::chrono::milliseconds period = kTickPeriod);

}  // namespace rpc

#endif  // RPC_TICK_STREAM_H_
