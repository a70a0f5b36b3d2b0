// The compression-progress subscription: the subscriber slot that the
// CompressProgress handler holds (the service makes one and names it
// streamCompressProgressResponse), which is also where the worker reports its
// compression events (task::CompressEvents): the slot's event senders turn
// them into the stream's events.
//
// A subscriber has an outbox. The event senders, on the compression threads,
// only append to it under the slot lock; the CompressProgress call's own
// thread writes the events to its client, in the order they were appended.
// So a client that reads slowly, or not at all, never holds up a compression.
// The outbox is bounded in events and in bytes (of the events' wire form;
// an empty outbox takes any one event): a subscriber that falls too far
// behind is dropped from the slot, its undelivered events are discarded, a
// warning is logged, and its call ends with status 8 once its pending write
// returns. A call holds at most two outboxes' worth: the batch it is
// writing and the outbox filling meanwhile. A FAILED event's error text is
// cut to kMaxErrorTextBytes, so that one codec's long standard error cannot
// fill an outbox by itself; the log keeps the whole text.
//
// A newer CompressProgress call takes the slot over; the older call stays
// open and silent until its client ends it, and its end leaves the newer
// subscriber in place.
//
// Thread safety: every function may be called from any thread. The slot
// lock stands apart from every other lock of the service: nothing else is
// taken while it is held.
#ifndef RPC_PROGRESS_STREAM_H_
#define RPC_PROGRESS_STREAM_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "base/error.h"
#include "rpc/rpc.pb.h"
#include "task/compress_events.h"
#include "task/task_image.h"
#include "web/grpc_service.h"

namespace rpc {

// Events a subscriber may have waiting before it is dropped.
inline constexpr size_t kOutboxCapacity = 4096;
// Bytes (wire form) a subscriber may have waiting before it is dropped.
inline constexpr size_t kOutboxByteCapacity = size_t{1} << 20;
// The longest error text of a FAILED event on the wire, marker included.
inline constexpr size_t kMaxErrorTextBytes = 4096;
// What ends an error text that was cut, before the number of bytes cut and
// "]".
inline constexpr char kErrorTextCutMarker[] = " [error text cut: ";
// How often an idle CompressProgress call looks whether its client is gone.
inline constexpr std::chrono::milliseconds kIdleCheckPeriod{100};

// The status message of a call dropped for falling behind.
inline constexpr char kOutboxOverflowMessage[] =
    "too many undelivered progress events";

class ProgressSlot : public task::CompressEvents {
 public:
  explicit ProgressSlot(size_t outbox_capacity = kOutboxCapacity,
                        std::chrono::milliseconds idle_check = kIdleCheckPeriod,
                        size_t outbox_byte_capacity = kOutboxByteCapacity)
      : capacity_(outbox_capacity == 0 ? 1 : outbox_capacity),
        byte_capacity_(outbox_byte_capacity),
        idle_check_(idle_check) {}
  ProgressSlot(const ProgressSlot&) = delete;
  ProgressSlot& operator=(const ProgressSlot&) = delete;

  // The body of a CompressProgress call: takes the slot, then writes the
  // subscriber's events to `writer` on the calling thread until the client
  // is gone (ctx done or a send failed) or the subscriber was dropped for
  // overflowing. Leaves the slot empty on the way out unless a newer call
  // holds it. Answers OK, or status 8 after an overflow.
  web::GrpcStatus Serve(web::CallContext& ctx, web::ServerWriter& writer);

  // Appends `event` to the current subscriber's outbox, or drops it when the
  // slot is empty. Never waits for a client.
  void Publish(CompressProgressResponse event);

  // Whether a subscriber holds the slot (for tests and diagnostics).
  bool HasSubscriber();

  // The event senders (onCompressStart, onCompressSuccess and
  // onCompressFailed, as the slot's side of the three events): each
  // publishes the event of the table below (START, SUCCESS, FAILED) for the
  // task, reading what it needs of the task before it takes the slot lock.
  void OnCompressStart(const task::TaskImagePtr& task) override;
  void OnCompressSuccess(const task::TaskImagePtr& task) override;
  void OnCompressFailed(const task::TaskImagePtr& task,
                        const base::Error& err) override;

 private:
  struct Subscriber {
    // Guarded by the slot lock mu_.
    std::deque<CompressProgressResponse> outbox;
    size_t outbox_bytes = 0;       // wire size of the events in outbox
    bool dropped = false;          // set when the outbox overflowed
    std::condition_variable wake;  // outbox became non-empty, or dropped
  };

  const size_t capacity_;
  const size_t byte_capacity_;
  const std::chrono::milliseconds idle_check_;
  std::mutex mu_;                        // the slot lock
  std::shared_ptr<Subscriber> current_;  // guarded by mu_; null when empty
};

// The events of the table: START with the id; SUCCESS with the id and the
// compressed size; FAILED with the id and the error text made valid UTF-8.
// An error text longer than kMaxErrorTextBytes is cut at a character
// boundary and ends with kErrorTextCutMarker, the number of bytes cut and
// "]", kMaxErrorTextBytes in all at most.
CompressProgressResponse StartEvent(uint64_t id);
CompressProgressResponse SuccessEvent(uint64_t id, int64_t compressed_size);
CompressProgressResponse FailedEvent(uint64_t id, const std::string& error);

}  // namespace rpc

#endif  // RPC_PROGRESS_STREAM_H_
