#include "rpc/progress_stream.h"

#include <string>
#include <utility>

#include "base/log.h"
#include "util/utf8.h"

namespace rpc {

web::GrpcStatus ProgressSlot::Serve(web::CallContext& ctx,
                                    web::ServerWriter& writer) {
  auto me = std::make_shared<Subscriber>();
  {
    // An older subscriber loses the slot but keeps what was already queued
    // for it; it writes that out and then stays silent.
    std::lock_guard<std::mutex> lock(mu_);
    current_ = me;
  }

  web::GrpcStatus status;
  std::deque<CompressProgressResponse> batch;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      me->wake.wait_for(lock, idle_check_,
                        [&] { return me->dropped || !me->outbox.empty(); });
      if (me->dropped) {
        status = {web::GrpcCode::kResourceExhausted, kOutboxOverflowMessage};
        break;
      }
      batch.swap(me->outbox);
      me->outbox_bytes = 0;
    }
    if (batch.empty()) {
      if (ctx.IsDone()) break;
      continue;
    }
    bool sent = true;
    for (const CompressProgressResponse& event : batch) {
      if (!(sent = writer.Send(event))) break;
    }
    batch.clear();
    // A failed send means the client is gone: later sends fail too.
    if (!sent || ctx.IsDone()) break;
  }

  std::lock_guard<std::mutex> lock(mu_);
  if (current_ == me) current_.reset();
  return status;
}

void ProgressSlot::Publish(CompressProgressResponse event) {
  const size_t bytes = event.ByteSizeLong();
  size_t undelivered, undelivered_bytes;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!current_) return;
    Subscriber& sub = *current_;
    // An empty outbox takes any one event, so an event larger than the byte
    // bound still reaches a subscriber that keeps up.
    const bool fits = sub.outbox.size() < capacity_ &&
                      sub.outbox_bytes <= byte_capacity_ &&
                      bytes <= byte_capacity_ - sub.outbox_bytes;
    if (sub.outbox.empty() || fits) {
      sub.outbox.push_back(std::move(event));
      sub.outbox_bytes += bytes;
      // The writer waits only on an empty outbox.
      if (sub.outbox.size() == 1) sub.wake.notify_one();
      return;
    }
    undelivered = sub.outbox.size() + 1;
    undelivered_bytes = sub.outbox_bytes + bytes;
    sub.dropped = true;
    sub.outbox.clear();
    sub.outbox_bytes = 0;
    sub.wake.notify_one();
    current_.reset();
  }
  base::log::Warn("progress subscriber dropped: it fell behind",
                  {{"undelivered", std::to_string(undelivered)},
                   {"undelivered_bytes", std::to_string(undelivered_bytes)}});
}

bool ProgressSlot::HasSubscriber() {
  std::lock_guard<std::mutex> lock(mu_);
  return current_ != nullptr;
}

CompressProgressResponse StartEvent(uint64_t id) {
  CompressProgressResponse event;
  event.set_id(id);
  event.set_status(CompressProgressResponse::START);
  return event;
}

CompressProgressResponse SuccessEvent(uint64_t id, int64_t compressed_size) {
  CompressProgressResponse event;
  event.set_id(id);
  event.set_status(CompressProgressResponse::SUCCESS);
  event.set_compressed_size(compressed_size);
  return event;
}

namespace {

// error made valid UTF-8 and, when longer than kMaxErrorTextBytes, cut at a
// character boundary with the marker naming how many bytes were cut.
std::string WireErrorText(const std::string& error) {
  std::string text = util::MakeUtf8Valid(error);
  if (text.size() <= kMaxErrorTextBytes) return text;
  // The marker is made room for with the longest count it can name.
  const size_t marker_room =
      sizeof(kErrorTextCutMarker) - 1 + std::to_string(text.size()).size() + 1;
  size_t keep = kMaxErrorTextBytes - marker_room;
  // text is valid UTF-8: a character starts at every byte that is not a
  // continuation byte (10xxxxxx).
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) {
    --keep;
  }
  const size_t cut = text.size() - keep;
  text.resize(keep);
  text += kErrorTextCutMarker;
  text += std::to_string(cut);
  text += "]";
  return text;
}

}  // namespace

CompressProgressResponse FailedEvent(uint64_t id, const std::string& error) {
  CompressProgressResponse event;
  event.set_id(id);
  event.set_status(CompressProgressResponse::FAILED);
  event.set_error(WireErrorText(error));
  return event;
}

void ProgressSlot::OnCompressStart(const task::TaskImagePtr& task) {
  Publish(StartEvent(task->ID));
}

void ProgressSlot::OnCompressSuccess(const task::TaskImagePtr& task) {
  Publish(SuccessEvent(task->ID, task->CompressedSize()));
}

void ProgressSlot::OnCompressFailed(const task::TaskImagePtr& task,
                                    const base::Error& err) {
  Publish(FailedEvent(task->ID, err.text()));
}

}  // namespace rpc
