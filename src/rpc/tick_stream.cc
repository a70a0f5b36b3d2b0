#include "rpc/tick_stream.h"

#include <cstdint>

#include "rpc/rpc.pb.h"

namespace rpc {

web::GrpcStatus ServeTicks(web::CallContext& ctx, web::ServerWriter& writer,
                           std::chrono::milliseconds period) {
  using std::chrono::steady_clock;
  using std::chrono::system_clock;
  if (period <= std::chrono::milliseconds::zero()) period = kTickPeriod;
  const steady_clock::time_point start = steady_clock::now();
  Tick tick;
  for (int64_t k = 1;; ++k) {
    const steady_clock::time_point next = start + k * period;
    for (;;) {
      const steady_clock::time_point now = steady_clock::now();
      if (now >= next) break;
      // Round up so that a wait never ends just short of the deadline and
      // spins with zero timeouts.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(next - now);
      if (ctx.WaitDone(left)) return {};
    }
    if (ctx.IsDone()) return {};

    // The wall-clock time of the scheduled instant: the current time less the
    // wake-up delay, so that successive ticks of a one-second period always
    // read successive seconds.
    const steady_clock::time_point now = steady_clock::now();
    const system_clock::time_point wall =
        system_clock::now() -
        std::chrono::duration_cast<system_clock::duration>(now - next);
    tick.set_timestamp(
        std::chrono::floor<std::chrono::seconds>(wall.time_since_epoch())
            .count());
    (void)writer.Send(tick);  // a failed send changes nothing: wait for the end

    // Skip deadlines a slow send has already passed.
    const steady_clock::time_point after = steady_clock::now();
    while (start + (k + 1) * period <= after) ++k;
  }
}

}  // namespace rpc
