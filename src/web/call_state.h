// What a handler sees of its call on one connection (CallContext): whether
// its client went away, the stream place it takes, and what it charges to
// the request memory budget.
//
// Learns that the client went away by polling the socket for a hang-up
// (the peer's FIN or a reset), without reading: bytes a client may send
// early stay for the next request. A client that half-closes its sending
// side while it still reads counts as gone too; HTTP clients do not do that
// while they wait for an answer.
//
// Thread safety: IsDone and WaitDone may be called from any thread; the
// rest on the call's own thread.
#ifndef WEB_CALL_STATE_H_
#define WEB_CALL_STATE_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <utility>

#include "platform/socket.h"
#include "web/blocking_channel.h"
#include "web/grpc_service.h"
#include "web/request_parser.h"
#include "web/server_limits.h"

namespace web {

class CallState : public CallContext {
 public:
  // `streams` counts the listener's running server streams, at most
  // limits.StreamPlaces(). `released` runs once, when the bridge has freed
  // the request's body.
  CallState(platform::NativeSocket fd, const BlockingChannel& channel,
            RequestHold& hold, std::atomic<size_t>& streams,
            const ServerLimits& limits, std::function<void()> released)
      : fd_(fd),
        channel_(channel),
        hold_(hold),
        streams_(streams),
        limits_(limits),
        released_(std::move(released)) {}
  // What the call charged, and its stream's place, go back as it ends.
  ~CallState() override {
    hold_.Drop(charged_);
    if (streaming_) streams_.fetch_sub(1);
  }
  CallState(const CallState&) = delete;
  CallState& operator=(const CallState&) = delete;

  bool StartStream() override;
  bool IsDone() override { return Poll(0); }
  bool WaitDone(std::chrono::milliseconds timeout) override;
  void RequestBodyReleased() override {
    if (released_) std::exchange(released_, nullptr)();
  }
  bool Charge(size_t bytes) override;
  void Uncharge(size_t bytes) override;

 private:
  bool Poll(int timeout_ms);
  bool MarkDone() {
    done_.store(true, std::memory_order_release);
    return true;
  }

  const platform::NativeSocket fd_;
  const BlockingChannel& channel_;
  RequestHold& hold_;
  std::atomic<size_t>& streams_;
  const ServerLimits& limits_;
  std::function<void()> released_;
  size_t charged_ = 0;  // on hold_, for the call
  std::atomic<bool> done_{false};
  bool streaming_ = false;
};

}  // namespace web

#endif  // WEB_CALL_STATE_H_
