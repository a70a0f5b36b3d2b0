// The response channel of one connection, written from the thread that
// holds the connection.
//
// A whole answer (WriteResponse) is sent as far as the system takes it at
// once; the rest is left pending for the I/O thread, which carries on with
// its serializer. A stream's writes wait for room in the calling thread,
// which the stream holds anyway, for up to the write deadline after the
// last byte moved.
//
// Thread safety: used by whoever holds the connection. A stream's writes
// may come from a thread other than the handler's; the bridge serialises
// them. failed() may be read from any thread.
#ifndef WEB_BLOCKING_CHANNEL_H_
#define WEB_BLOCKING_CHANNEL_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/socket.h"
#include "web/http.h"
#include "web/response_body.h"

namespace web {

// The fields every answer carries: a Date, and "X-Content-Type-Options:
// nosniff" so no browser reads an answer as another type than declared.
void AddCommonFields(http::fields& fields);

// Makes a complete response ready to be sent: its version and keep-alive,
// the common fields and its Content-Length.
void FinishResponse(HttpResponse& response, unsigned version, bool keep_alive);

// An answer the serving thread could not send whole: the message and the
// serializer that has sent part of it, which the I/O thread carries on.
struct PendingAnswer {
  explicit PendingAnswer(HttpResponse&& response)
      : message(std::move(response)), serializer(message) {}
  HttpResponse message;
  http::response_serializer<ResponseBody> serializer;
};

// Writes responses to a connection's socket. Remembers a failed write: the
// connection is then finished.
class BlockingChannel : public ResponseChannel {
 public:
  // What the channel needs of its connection while a stream's write waits
  // for room: the connection stands in the line of waiting connections
  // meanwhile, and may give way.
  class Waits {
   public:
    // Enters the line (a stream's write waits for room) and leaves it.
    virtual void AwaitRoom() = 0;
    virtual void StopAwaitingRoom() = 0;
    // True once the connection has given way; a waiting write gives up.
    virtual bool GaveWay() const = 0;

   protected:
    ~Waits() = default;
  };

  BlockingChannel(platform::NativeSocket fd,
                  std::chrono::milliseconds write_timeout, Waits& waits)
      : fd_(fd), write_timeout_(write_timeout), waits_(waits) {}
  BlockingChannel(const BlockingChannel&) = delete;
  BlockingChannel& operator=(const BlockingChannel&) = delete;

  // Prepares for the next request.
  void Begin(unsigned version, bool keep_alive, bool head_only) {
    version_ = version;
    keep_alive_ = keep_alive;
    head_only_ = head_only;
    raw_stream_ = false;
  }
  void DisableKeepAlive() { keep_alive_ = false; }
  bool keep_alive() const { return keep_alive_; }
  bool failed() const { return failed_.load(std::memory_order_relaxed); }

  // The rest of an answer the system did not take at once; null when none.
  PendingAnswer* pending() { return pending_ ? &*pending_ : nullptr; }
  void EndPending() { pending_.reset(); }

  // Takes the response (its body is left empty).
  bool WriteResponse(HttpResponse& response) override;
  bool StartChunked(HttpResponseHead& head) override;
  bool WriteChunk(std::string_view data) override;
  bool WriteChunkParts(std::string_view head, std::string_view data) override;
  bool EndChunked() override;

  // A few bytes outside any response ("100 Continue").
  bool WriteRaw(std::string_view text);

 private:
  // A synchronous stream in the library's sense over the socket.
  struct DescriptorWriter;

  size_t Send(const platform::SendPiece* pieces, size_t count, bool wait,
              boost::system::error_code& ec);
  template <class ConstBuffers>
  bool WriteAll(const ConstBuffers& buffers);
  bool Check(const boost::system::error_code& ec) {
    if (ec) failed_.store(true, std::memory_order_relaxed);
    return !ec;
  }

  const platform::NativeSocket fd_;
  const std::chrono::milliseconds write_timeout_;
  Waits& waits_;
  unsigned version_ = 11;
  bool keep_alive_ = true;
  bool head_only_ = false;
  bool raw_stream_ = false;
  std::atomic<bool> failed_{false};
  // In place rather than on the heap: most answers go out whole at once.
  std::optional<PendingAnswer> pending_;
};

}  // namespace web

#endif  // WEB_BLOCKING_CHANNEL_H_
