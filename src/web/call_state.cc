/*
 * Tracks one call's client and what the call holds: Poll checks channel and socket and latches a
 * lost client in done_, while charged_ and streaming_ record what the destructor gives back.
 */
#include "web/call_state.h"

#include <algorithm>
#include <cstdint>

namespace web {

bool CallState::StartStream() {
  if (streaming_) return true;
  // Counts itself in before comparing the old value: with 2 places and 2 streams running it reads
  // 2 and backs out.
  if (streams_.fetch_add(1) >= limits_.StreamPlaces()) {
    streams_.fetch_sub(1);
    return false;
  }
  streaming_ = true;
  return true;
}

bool CallState::WaitDone(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Short slices, so a failed write on another thread is noticed too.
    const int slice = static_cast<int>(
        std::max<int64_t>(0, std::min<int64_t>(left.count(), 100)));
    if (Poll(slice)) return true;
    // Tested after the poll, so a zero timeout still polls once.
    if (left.count() <= 0) return false;
  }
}

bool CallState::Charge(size_t bytes) {
  if (!hold_.Add(bytes)) return false;
  charged_ += bytes;
  return true;
}

void CallState::Uncharge(size_t bytes) {
  // Capped so that charged_ cannot wrap below zero.
  bytes = std::min(bytes, charged_);
  hold_.Drop(bytes);
  charged_ -= bytes;
}

bool CallState::Poll(int timeout_ms) {
  if (done_.load(std::memory_order_acquire)) return true;
  if (channel_.failed()) return MarkDone();
  if (platform::PeerHungUp(fd_, std::chrono::milliseconds(timeout_ms))) {
    return MarkDone();
  }
  // A write may have failed during the wait above.
  return channel_.failed() ? MarkDone() : false;
}

}  // namespace web
