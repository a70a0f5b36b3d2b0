#include "web/connection.h"

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <utility>

#include "base/log.h"
#include "platform/socket.h"
#include "web/dispatch.h"
#include "web/failure_report.h"
#include "web/static_file.h"

namespace web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Read buffer capacity a served connection keeps between requests; an idle
// one keeps none.
constexpr size_t kKeptBufferBytes = 16 << 10;
// Room in the read buffer beyond a whole head: what follows the head in
// the same read, a chunk-size line with its extensions, the trailer
// section. Longer chunk lines fail the read (400).
constexpr size_t kReadSlackBytes = 64 << 10;
// Most bytes read and dropped after a refusal.
constexpr size_t kMaxDrainBytes = 64 << 20;
// Bytes read at a time while draining.
constexpr size_t kDrainReadBytes = 16 << 10;

// Most bytes of small pieces joined into one before a send.
constexpr size_t kJoinPiecesBytes = 2048;

// Connections looked at, longest waiting first, for one to give way when
// every place is taken.
constexpr size_t kMaxGiveWayCandidates = 8;
constexpr char kBudgetExhaustedText[] =
    "server busy: request memory budget exhausted";

// The Date field's value, formatted at most once a second per thread.
const std::string& HttpDateNow() {
  thread_local std::time_t formatted_at = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != formatted_at) {
    text = FormatHttpDate(now);
    formatted_at = now;
  }
  return text;
}

// The fields every answer carries: a Date, and "X-Content-Type-Options:
// nosniff" so no browser reads an answer as another type than declared.
void AddCommonFields(http::fields& fields) {
  if (fields.find(http::field::date) == fields.end()) {
    fields.set(http::field::date, HttpDateNow());
  }
  if (fields.find("X-Content-Type-Options") == fields.end()) {
    fields.set("X-Content-Type-Options", "nosniff");
  }
}

// A short plain-text answer given instead of serving a request, after
// which the connection closes.
std::string RawAnswer(std::string_view status_line, std::string_view body) {
  std::string text = "HTTP/1.1 ";
  text.append(status_line);
  text += "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: ";
  text += std::to_string(body.size());
  text += "\r\nDate: ";
  text += HttpDateNow();
  text += "\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
  text.append(body);
  return text;
}

const boost::system::error_category& HttpErrors() {
  return http::make_error_code(http::error::bad_target).category();
}

// The raw answer to a request whose head (or body framing) could not be
// read; "" when there is no one to answer (the client left, the socket
// failed).
std::string UnreadableAnswer(const error_code& e, bool refused) {
  if (refused)
    return RawAnswer("503 Service Unavailable", kBudgetExhaustedText);
  if (e == http::error::header_limit) {
    return RawAnswer("431 Request Header Fields Too Large",
                     "431 Request Header Fields Too Large");
  }
  if (e.category() == HttpErrors() && e != http::error::end_of_stream &&
      e != http::error::partial_message) {
    return RawAnswer("400 Bad Request", "400 Bad Request");
  }
  return {};
}

std::string TimeoutAnswer() {
  return RawAnswer("408 Request Timeout",
                   "408 Request Timeout: request head not received in time");
}

// Bytes moved into `pieces` from a buffer sequence, skipping empty ones;
// the count of pieces.
template <class ConstBuffers>
size_t GatherPieces(const ConstBuffers& buffers,
                    platform::SendPiece (&pieces)[platform::kMaxSendPieces]) {
  size_t count = 0;
  for (auto it = asio::buffer_sequence_begin(buffers);
       it != asio::buffer_sequence_end(buffers) &&
       count < platform::kMaxSendPieces;
       ++it) {
    const asio::const_buffer b = *it;
    if (b.size() == 0) continue;
    pieces[count++] = {b.data(), b.size()};
  }
  return count;
}

}  // namespace

// An answer the serving thread could not send whole: the message and the
// serializer that has sent part of it, which the I/O thread carries on.
struct Connection::PendingAnswer {
  explicit PendingAnswer(HttpResponse&& response)
      : message(std::move(response)), serializer(message) {}
  HttpResponse message;
  http::response_serializer<ResponseBody> serializer;
};

// Writes responses to the connection's socket from the thread that holds
// the connection. A whole answer (WriteResponse) is sent as far as the
// system takes it at once; the rest is left pending for the I/O thread. A
// stream's writes wait for room in the calling thread, which the stream
// holds anyway, for up to the write deadline after the last byte moved.
// Remembers a failed write: the connection is then finished. A stream's
// writes may come from a thread other than the handler's; the bridge
// serialises them.
class Connection::Channel : public ResponseChannel {
 public:
  explicit Channel(Connection& connection) : connection_(connection) {}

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
  bool WriteResponse(HttpResponse& response) override {
    if (failed()) return false;
    response.version(version_);
    response.keep_alive(keep_alive_);
    AddCommonFields(response.base());
    PreparePayload(response);
    if (head_only_) response.body().clear();  // Content-Length stays
    pending_.emplace(std::move(response));
    Writer writer{*this, /*wait=*/false};
    while (!pending_->serializer.is_done()) {
      beast::error_code ec;
      http::write_some(writer, pending_->serializer, ec);
      if (ec == asio::error::would_block) return true;  // the rest is pending
      if (ec) {
        pending_.reset();
        return Check(ec);
      }
    }
    pending_.reset();
    return true;
  }

  bool StartChunked(HttpResponseHead& head) override {
    if (failed()) return false;
    head.version(version_);
    if (version_ >= 11) {
      head.chunked(true);
      head.keep_alive(keep_alive_);
    } else {
      // HTTP/1.0 knows no chunks: the body runs until the connection closes.
      raw_stream_ = true;
      keep_alive_ = false;
      head.keep_alive(false);
    }
    AddCommonFields(head.base());
    http::response_serializer<http::empty_body> serializer(head);
    beast::error_code ec;
    Writer writer{*this, /*wait=*/true};
    http::write_header(writer, serializer, ec);
    return Check(ec);
  }

  bool WriteChunk(std::string_view data) override {
    if (failed()) return false;
    if (data.empty()) return true;  // an empty chunk would end the body
    if (raw_stream_) return WriteAll(asio::buffer(data.data(), data.size()));
    char size_line[24];
    const int n =
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", data.size());
    const std::array<asio::const_buffer, 3> buffers = {
        asio::buffer(size_line, static_cast<size_t>(n)),
        asio::buffer(data.data(), data.size()), asio::buffer("\r\n", 2)};
    return WriteAll(buffers);
  }

  bool WriteChunkParts(std::string_view head, std::string_view data) override {
    if (failed()) return false;
    const size_t size = head.size() + data.size();
    if (size == 0) return true;
    if (raw_stream_) {
      const std::array<asio::const_buffer, 2> buffers = {
          asio::buffer(head.data(), head.size()),
          asio::buffer(data.data(), data.size())};
      return WriteAll(buffers);
    }
    char size_line[24];
    const int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", size);
    const std::array<asio::const_buffer, 4> buffers = {
        asio::buffer(size_line, static_cast<size_t>(n)),
        asio::buffer(head.data(), head.size()),
        asio::buffer(data.data(), data.size()), asio::buffer("\r\n", 2)};
    return WriteAll(buffers);
  }

  bool EndChunked() override {
    if (failed()) return false;
    if (raw_stream_) return true;
    return WriteAll(asio::buffer("0\r\n\r\n", 5));
  }

  // A few bytes outside any response ("100 Continue").
  bool WriteRaw(std::string_view text) {
    return WriteAll(asio::buffer(text.data(), text.size()));
  }

 private:
  // A synchronous stream in the library's sense over the socket. Without
  // `wait` a write that finds no room fails with would_block; with it, it
  // waits for room up to the write deadline, as a stream's writes do, with
  // the connection in shared.waiting meanwhile (it may give way).
  struct Writer {
    Channel& channel;
    bool wait;

    template <class ConstBuffers>
    size_t write_some(const ConstBuffers& buffers, error_code& ec) {
      platform::SendPiece pieces[platform::kMaxSendPieces];
      size_t count = GatherPieces(buffers, pieces);
      ec = {};
      if (count == 0) return 0;
      // A head comes as one small piece a field: copied into one, it costs
      // the system one piece instead of a dozen.
      char joined[kJoinPiecesBytes];
      if (count > 2) {
        size_t size = 0;
        for (size_t i = 0; i < count; ++i) size += pieces[i].size;
        if (size <= sizeof joined) {
          size_t at = 0;
          for (size_t i = 0; i < count; ++i) {
            std::memcpy(joined + at, pieces[i].data, pieces[i].size);
            at += pieces[i].size;
          }
          pieces[0] = {joined, size};
          count = 1;
        }
      }
      return channel.Send(pieces, count, wait, ec);
    }
    // The throwing form the stream concept asks for; never called here.
    template <class ConstBuffers>
    size_t write_some(const ConstBuffers& buffers) {
      error_code ec;
      const size_t n = write_some(buffers, ec);
      if (ec) throw boost::system::system_error(ec);
      return n;
    }
  };

  size_t Send(const platform::SendPiece* pieces, size_t count, bool wait,
              error_code& ec) {
    Connection& c = connection_;
    const auto deadline = Clock::now() + c.shared_.limits.write_timeout;
    bool waiting = false;
    while (true) {
      std::chrono::milliseconds left{0};
      if (waiting) {
        left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                            Clock::now());
      }
      const platform::SocketIo sent =
          platform::SendSome(c.fd_, pieces, count, left);
      if (sent.outcome == platform::SocketIo::Outcome::kDone) {
        if (waiting) c.StopWaiting();
        return sent.bytes;
      }
      if (sent.outcome == platform::SocketIo::Outcome::kFailed) {
        if (waiting) c.StopWaiting();
        ec = error_code(sent.error, boost::system::system_category());
        return 0;
      }
      if (!wait) {
        ec = asio::error::would_block;
        return 0;
      }
      if (c.evicted_.load() || (waiting && Clock::now() >= deadline)) {
        if (waiting) c.StopWaiting();
        ec = asio::error::timed_out;
        return 0;
      }
      if (!waiting) {
        c.Await(Wait::kStreamWrite);
        waiting = true;
      }
    }
  }

  bool WriteAll(const auto& buffers) {
    beast::error_code ec;
    Writer writer{*this, /*wait=*/true};
    asio::write(writer, buffers, ec);
    return Check(ec);
  }

  bool Check(const beast::error_code& ec) {
    if (ec) failed_.store(true, std::memory_order_relaxed);
    return !ec;
  }

  Connection& connection_;
  unsigned version_ = 11;
  bool keep_alive_ = true;
  bool head_only_ = false;
  bool raw_stream_ = false;
  std::atomic<bool> failed_{false};
  // In place rather than on the heap: most answers go out whole at once.
  std::optional<PendingAnswer> pending_;
};

// What a handler sees of its call. Learns that the client went away by
// polling the socket for a hang-up (the peer's FIN or a reset), without
// reading: bytes a client may send early stay for the next request. A
// client that half-closes its sending side while it still reads counts as
// gone too; HTTP clients do not do that while they wait for an answer.
class Connection::CallState : public CallContext {
 public:
  CallState(platform::NativeSocket fd, const Channel& channel,
            RequestHold& hold, ListenerShared& shared,
            std::function<void()> released)
      : fd_(fd),
        channel_(channel),
        hold_(hold),
        shared_(shared),
        released_(std::move(released)) {}
  // What the call charged, and its stream's place, go back as it ends.
  ~CallState() override {
    hold_.Drop(charged_);
    if (streaming_) shared_.streams.fetch_sub(1);
  }
  CallState(const CallState&) = delete;
  CallState& operator=(const CallState&) = delete;

  bool StartStream() override {
    if (streaming_) return true;
    if (shared_.streams.fetch_add(1) >= shared_.limits.StreamPlaces()) {
      shared_.streams.fetch_sub(1);
      return false;
    }
    streaming_ = true;
    return true;
  }

  bool IsDone() override { return Poll(0); }

  bool WaitDone(std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Short slices, so a failed write on another thread is noticed too.
      const int slice = static_cast<int>(
          std::max<int64_t>(0, std::min<int64_t>(left.count(), 100)));
      if (Poll(slice)) return true;
      if (left.count() <= 0) return false;
    }
  }

  void RequestBodyReleased() override {
    if (released_) std::exchange(released_, nullptr)();
  }

  bool Charge(size_t bytes) override {
    if (!hold_.Add(bytes)) return false;
    charged_ += bytes;
    return true;
  }
  void Uncharge(size_t bytes) override {
    bytes = std::min(bytes, charged_);
    hold_.Drop(bytes);
    charged_ -= bytes;
  }

 private:
  bool Poll(int timeout_ms) {
    if (done_.load(std::memory_order_acquire)) return true;
    if (channel_.failed()) return MarkDone();
    if (platform::PeerHungUp(fd_, std::chrono::milliseconds(timeout_ms))) {
      return MarkDone();
    }
    return channel_.failed() ? MarkDone() : false;
  }
  bool MarkDone() {
    done_.store(true, std::memory_order_release);
    return true;
  }

  const platform::NativeSocket fd_;
  const Channel& channel_;
  RequestHold& hold_;
  ListenerShared& shared_;
  std::function<void()> released_;
  size_t charged_ = 0;  // on hold_, for the call
  std::atomic<bool> done_{false};
  bool streaming_ = false;
};

std::shared_ptr<Connection> Connection::Make(ListenerShared& shared,
                                             tcp::socket socket, Kind kind) {
  std::shared_ptr<Connection> connection(
      new Connection(shared, std::move(socket), kind));
  std::lock_guard<std::mutex> lock(shared.mu);
  shared.live.insert(connection.get());
  if (shared.closing) platform::ShutdownBoth(connection->fd_);
  return connection;
}

Connection::Connection(ListenerShared& shared, tcp::socket socket, Kind kind)
    : shared_(shared),
      kind_(kind),
      socket_(std::move(socket)),
      timer_(std::in_place, socket_->get_executor()),
      fd_(socket_->native_handle()),
      charge_(shared.budget, shared.limits.connection_allowance),
      buffer_(shared.limits.max_header_bytes + kReadSlackBytes,
              BudgetAllocator<char>(charge_)),
      channel_(std::make_unique<Channel>(*this)) {
  (kind_ == Kind::kServed ? shared_.placed : shared_.refusing).fetch_add(1);
  error_code ec;
  protocol_ = socket_->local_endpoint(ec).protocol();
  client_ = socket_->remote_endpoint(ec).address().to_string();
  socket_->set_option(tcp::no_delay(true), ec);
  // How long a serving thread's read waits for the next request's bytes.
  platform::SetReceiveTimeout(fd_, shared_.limits.linger);
}

Connection::~Connection() {
  StopWaiting();
  // Everything that counts against the budget goes first, so nothing below
  // touches the listener's state once this connection has left `live`.
  parser_.reset();
  hold_.reset();
  buffer_.clear();
  buffer_.shrink_to_fit();
  channel_.reset();
  error_code ec;
  // Under the lock: Stop never shuts down a descriptor number that has been
  // reused, and the listener (with the io_context the socket and timer
  // belong to) cannot go away before they are gone.
  std::lock_guard<std::mutex> lock(shared_.mu);
  platform::ShutdownBoth(fd_);
  if (socket_->is_open()) {
    socket_->close(ec);
  } else {
    // Held by a serving thread, away from the reactor.
    platform::CloseSocket(fd_);
  }
  socket_.reset();
  timer_.reset();
  if (kind_ == Kind::kRefused) {
    shared_.refusing.fetch_sub(1);
  } else if (!place_released_.load()) {
    shared_.placed.fetch_sub(1);
  }
  shared_.live.erase(this);
  if (shared_.closing && shared_.live.empty() && shared_.all_closed) {
    shared_.all_closed();
  }
  shared_.ended.notify_all();
}

platform::NativeSocket Connection::fd() const { return fd_; }

// ---- the line of waiting connections ----

void Connection::Await(Wait what) {
  // A refused connection holds no place to give.
  if (kind_ != Kind::kServed) return;
  std::lock_guard<std::mutex> lock(shared_.waiting_mu);
  if (waiting_ != Wait::kNone) shared_.waiting.erase(waiting_position_);
  shared_.waiting.push_back(this);
  waiting_position_ = std::prev(shared_.waiting.end());
  waiting_ = what;
  progress_at_ = Clock::now();
}

void Connection::Progressed() {
  std::lock_guard<std::mutex> lock(shared_.waiting_mu);
  if (waiting_ == Wait::kNone) return;
  shared_.waiting.splice(shared_.waiting.end(), shared_.waiting,
                         waiting_position_);
  progress_at_ = Clock::now();
}

void Connection::StopWaiting() {
  std::lock_guard<std::mutex> lock(shared_.waiting_mu);
  if (waiting_ == Wait::kNone) return;
  shared_.waiting.erase(waiting_position_);
  waiting_ = Wait::kNone;
}

bool Connection::MayGiveWay(Clock::time_point now) const {
  switch (waiting_) {
    case Wait::kIdle:
    case Wait::kHead:
    case Wait::kBody:
      // Bytes have arrived that the I/O thread has not yet seen to: it is
      // about to move on.
      return !platform::IsReadable(fd_);
    case Wait::kAnswer:
    case Wait::kStreamWrite:
      // A client that reads keeps its answer moving; one whose writes have
      // stood still a moment, with no room now, is not reading.
      return now - progress_at_ >= shared_.limits.write_stall &&
             !platform::IsWritable(fd_);
    case Wait::kDrain:
      return true;
    case Wait::kNone:
      break;
  }
  return false;
}

void Connection::GiveWay() {
  const Wait what = waiting_;
  shared_.waiting.erase(waiting_position_);
  waiting_ = Wait::kNone;
  evicted_.store(true);
  if (!place_released_.exchange(true)) shared_.placed.fetch_sub(1);
  if (what == Wait::kStreamWrite) {
    // Its serving thread waits for room: the shutdown ends the wait, the
    // write fails and the stream ends.
    platform::ShutdownBoth(fd_);
    return;
  }
  error_code ignored;
  socket_->cancel(ignored);
}

bool Connection::MakeRoom(ListenerShared& shared) {
  const auto now = Clock::now();
  std::lock_guard<std::mutex> lock(shared.waiting_mu);
  size_t looked = 0;
  for (Connection* c : shared.waiting) {
    if (++looked > kMaxGiveWayCandidates) break;
    if (c->MayGiveWay(now)) {
      c->GiveWay();
      return true;
    }
  }
  return false;
}

// ---- I/O thread ----

bool Connection::Register() {
  if (socket_->is_open()) return true;
  error_code ec;
  socket_->assign(protocol_, fd_, ec);
  if (ec) {
    // Without the reactor the connection cannot wait: it ends here, and
    // the descriptor is closed by the destructor.
    base::log::Warn("cannot wait for a connection; closing it",
                    {{"client", client_}, {"error", ec.message()}});
    return false;
  }
  return true;
}

void Connection::Unregister() {
  error_code ec;
  socket_->release(ec);
  // When the reactor cannot let go of it (Wine has no way to take a socket
  // out of its completion port), its events only wake the reactor.
  platform::PrepareForServingThread(fd_, /*left_reactor=*/!ec);
}

void Connection::Start() {
  if (kind_ == Kind::kRefused) {
    return AnswerAndClose(RawAnswer("503 Service Unavailable",
                                    "server busy: too many connections"));
  }
  StartRequest();
  WaitForRequest();
}

void Connection::Arm(Clock::time_point deadline) {
  const uint64_t generation = ++timer_generation_;
  timed_out_ = false;
  timer_->expires_at(deadline);
  timer_->async_wait(
      [self = shared_from_this(), generation](const error_code& ec) {
        if (ec || generation != self->timer_generation_) return;
        self->timed_out_ = true;
        error_code ignored;
        self->socket_->cancel(ignored);
      });
}

void Connection::Disarm() {
  ++timer_generation_;
  timer_->cancel();
}

void Connection::WaitForRequest() {
  if (!Register()) return;
  // Nothing of the next request has arrived: an idle connection keeps no
  // read buffer.
  if (buffer_.size() == 0) buffer_.shrink_to_fit();
  Await(Wait::kIdle);
  Arm(Clock::now() + shared_.limits.idle_timeout);
  socket_->async_wait(tcp::socket::wait_read, [self = shared_from_this()](
                                                  const error_code& ec) {
    self->StopWaiting();
    self->Disarm();
    // Idle too long, given way, or stopped: closed without an answer.
    if (ec || self->timed_out_ || self->evicted_) return;
    self->head_started_ = Clock::now();
    self->ReadHead(*self->head_started_ + self->shared_.limits.head_timeout);
  });
}

void Connection::ReadHead(Clock::time_point deadline) {
  if (!Register()) return;
  Await(Wait::kHead);
  Arm(deadline);
  ReadSome(/*head_only=*/true);
}

void Connection::ReadBody(Clock::time_point deadline) {
  if (!Register()) return;
  Await(Wait::kBody);
  Arm(deadline);
  ReadSome(/*head_only=*/false);
}

void Connection::ReadSome(bool head_only) {
  error_code ec;
  const asio::mutable_buffer space = ReadSpace(ec);
  if (ec) return ReadDone(head_only, ec);
  socket_->async_read_some(space, [self = shared_from_this(), head_only](
                                      const error_code& ec, size_t n) {
    if (self->evicted_) return self->Disarm();  // gave way: closed
    if (ec == asio::error::eof) return self->ReadDone(head_only, self->Eof());
    if (ec) return self->ReadDone(head_only, ec);
    self->buffer_.commit(n);
    self->Progressed();
    const error_code parsed = self->Parse(head_only);
    if (parsed == http::error::need_more) return self->ReadSome(head_only);
    self->ReadDone(head_only, parsed);
  });
}

void Connection::ReadDone(bool head_only, const error_code& ec) {
  Disarm();
  StopWaiting();
  if (head_only) {
    if (timed_out_) return AnswerAndClose(TimeoutAnswer());
    if (ec) {
      std::string text = UnreadableAnswer(ec, charge_.refused());
      if (!text.empty()) AnswerAndClose(std::move(text));
      return;
    }
    return OnPool(Step::kHeadRead);
  }
  OnPool(Step::kBodyRead, timed_out_ ? error_code(asio::error::timed_out) : ec);
}

void Connection::AnswerAndClose(std::string text) {
  if (!Register()) return;
  answer_ = std::move(text);
  Await(Wait::kAnswer);
  // A client that reads nothing cannot hold the connection past this.
  Arm(Clock::now() + shared_.limits.drain_timeout);
  asio::async_write(*socket_, asio::buffer(answer_),
                    [self = shared_from_this()](const error_code& ec, size_t) {
                      self->Disarm();
                      self->StopWaiting();
                      if (ec || self->evicted_) return;
                      self->Drain();
                    });
}

void Connection::WriteAnswer() {
  if (!Register()) return;
  Await(Wait::kAnswer);
  WriteSomeAnswer();
}

void Connection::WriteSomeAnswer() {
  // The deadline counts from the last byte that moved.
  Arm(Clock::now() + shared_.limits.write_timeout);
  http::async_write_some(
      *socket_, channel_->pending()->serializer,
      [self = shared_from_this()](const error_code& ec, size_t) {
        self->Disarm();
        // Not read in time, given way, or stopped: closed.
        if (ec || self->evicted_) return self->StopWaiting();
        self->Progressed();
        if (!self->channel_->pending()->serializer.is_done()) {
          return self->WriteSomeAnswer();
        }
        self->StopWaiting();
        self->channel_->EndPending();
        switch (self->after_answer_) {
          case After::kNextRequest:
            return self->NextRequest();
          case After::kDrain:
            return self->Drain();
          case After::kClose:
            return;
        }
      });
}

void Connection::NextRequest() {
  StartRequest();
  // A pipelining client's next request may have arrived already.
  const error_code ec = Parse(/*head_only=*/true);
  if (!ec) return OnPool(Step::kHeadRead);
  if (ec != http::error::need_more) {
    std::string text = UnreadableAnswer(ec, charge_.refused());
    if (!text.empty()) AnswerAndClose(std::move(text));
    return;
  }
  if (!parser_->got_some()) return WaitForRequest();
  head_started_ = Clock::now();
  ReadHead(*head_started_ + shared_.limits.head_timeout);
}

void Connection::Drain() {
  if (!Register()) return;
  // The request is over; what it held goes now.
  parser_.reset();
  hold_.reset();
  buffer_.clear();
  error_code ignored;
  socket_->shutdown(tcp::socket::shutdown_send, ignored);
  Await(Wait::kDrain);
  Arm(Clock::now() + shared_.limits.drain_timeout);
  DrainSome();
}

void Connection::DrainSome() {
  asio::mutable_buffer space;
  try {
    buffer_.clear();
    space = buffer_.prepare(kDrainReadBytes);
  } catch (const std::exception&) {
    StopWaiting();
    return Disarm();  // no memory to read into: close now
  }
  socket_->async_read_some(
      space, [self = shared_from_this()](const error_code& ec, size_t n) {
        self->drained_ += n;
        if (ec || self->timed_out_ || self->evicted_ ||
            self->drained_ >= kMaxDrainBytes) {
          self->StopWaiting();
          return self->Disarm();
        }
        self->DrainSome();
      });
}

// ---- hand-overs ----

void Connection::OnIo(void (Connection::*step)()) {
  asio::post(shared_.io,
             [self = shared_from_this(), step] { ((*self).*step)(); });
}

void Connection::OnPool(Step step, error_code read_error) {
  // While a serving thread holds the connection, the reactor need not hear
  // of each byte that arrives or leaves.
  Unregister();
  shared_.pool.Run([self = shared_from_this(), step, read_error] {
    self->Serve(step, read_error);
  });
}

// ---- pool thread ----

void Connection::StartRequest() {
  parser_.reset();
  hold_.reset();
  charge_.ClearRefused();
  head_started_.reset();
  if (buffer_.capacity() > kKeptBufferBytes) buffer_.shrink_to_fit();
  hold_.emplace(charge_);
  parser_.emplace(*hold_, shared_.limits.max_header_fields);
  parser_->header_limit(static_cast<uint32_t>(
      std::min<size_t>(shared_.limits.max_header_bytes, UINT32_MAX)));
  // The body limit depends on the request's kind; it is set once the head
  // is known.
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
}

asio::mutable_buffer Connection::ReadSpace(error_code& ec) {
  const size_t size = beast::read_size(buffer_, 65536);
  if (size == 0) {
    ec = http::error::buffer_overflow;
    return {};
  }
  try {
    return buffer_.prepare(size);
  } catch (const std::length_error&) {
    // The budget grants no more: the charge says refused().
    ec = http::error::buffer_overflow;
    return {};
  }
}

error_code Connection::Parse(bool head_only) {
  parser_->eager(!head_only);
  auto complete = [&] {
    return head_only ? parser_->is_header_done() : parser_->is_done();
  };
  while (!complete()) {
    if (buffer_.size() == 0) return http::error::need_more;
    error_code ec;
    const size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    // need_more: every byte has been seen; the parser must not see them
    // again without more behind them.
    if (ec) return ec;
  }
  return {};
}

error_code Connection::Eof() {
  if (!parser_->got_some()) return http::error::end_of_stream;
  error_code ec;
  parser_->put_eof(ec);
  if (!ec && !parser_->is_done()) ec = http::error::partial_message;
  return ec;
}

error_code Connection::ReadReady(bool head_only) {
  // Each read waits at most `linger` (the socket's receive time-out), and
  // the phase gives up once `linger` has passed, however the bytes trickle.
  const auto until = Clock::now() + shared_.limits.linger;
  error_code ec = Parse(head_only);
  while (ec == http::error::need_more) {
    error_code no_space;
    const asio::mutable_buffer space = ReadSpace(no_space);
    if (no_space) return no_space;
    const platform::SocketIo got = platform::ReceiveSome(
        fd_, space.data(), space.size(), shared_.limits.linger);
    switch (got.outcome) {
      case platform::SocketIo::Outcome::kDone:
        buffer_.commit(got.bytes);
        if (head_only && !head_started_) head_started_ = Clock::now();
        ec = Parse(head_only);
        if (ec == http::error::need_more && Clock::now() >= until) {
          return asio::error::would_block;
        }
        continue;
      case platform::SocketIo::Outcome::kPeerClosed:
        return Eof();
      case platform::SocketIo::Outcome::kWouldBlock:
        return asio::error::would_block;
      case platform::SocketIo::Outcome::kFailed:
        return error_code(got.error, boost::system::system_category());
    }
  }
  return ec;
}

void Connection::Refused() {
  if (channel_->pending() != nullptr) {
    after_answer_ = After::kDrain;
    return OnIo(&Connection::WriteAnswer);
  }
  OnIo(&Connection::Drain);
}

bool Connection::CheckHead() {
  const auto& head = parser_->get().base();
  const bool grpc = IsGrpcWebRequest(head);
  const size_t limit = grpc ? MaxBodyBytes(FramingOf(head))
                            : shared_.limits.max_router_body_bytes;
  channel_->Begin(head.version(), parser_->keep_alive(),
                  head.method() == http::verb::head);
  // Checked before the body is read, so that a page under a hostile name
  // gets nothing buffered.
  if (!HasLoopbackHost(head)) {
    channel_->DisableKeepAlive();
    RefuseHost(head, client_, shared_.router, *channel_);
    Refused();
    return false;
  }
  // An HTTP/1.1 request names its host exactly once (an HTTP/1.0 one may
  // leave it out): refused as a head that cannot be read.
  if (head.version() >= 11 && head.count(http::field::host) != 1) {
    asio::post(shared_.io, [self = shared_from_this()] {
      self->AnswerAndClose(UnreadableAnswer(http::error::bad_field, false));
    });
    return false;
  }
  const auto declared = parser_->content_length();
  if (declared && *declared > limit) {
    RefuseBody(http::error::body_limit);
    return false;
  }
  // Bodies are charged as they arrive, so an announced length holds
  // nothing. But one that could not fit now is refused before any of it is
  // read, rather than after part of it has been.
  if (declared && !charge_.CouldHold(static_cast<size_t>(*declared))) {
    RefuseBody(http::error::buffer_overflow);
    return false;
  }
  parser_->body_limit(limit);
  if (auto expect = head.find(http::field::expect);
      expect != head.end() && beast::iequals(expect->value(), "100-continue") &&
      !parser_->is_done()) {
    if (!channel_->WriteRaw("HTTP/1.1 100 Continue\r\n\r\n")) return false;
  }
  return true;
}

void Connection::RefuseBody(const error_code& error) {
  const auto& head = parser_->get().base();
  const bool grpc = IsGrpcWebRequest(head);
  const Framing framing = FramingOf(head);
  const size_t limit =
      grpc ? MaxBodyBytes(framing) : shared_.limits.max_router_body_bytes;
  // Answered through the bridge or the router, as any answer; the
  // connection closes after it.
  auto answer = [&](GrpcStatus status, http::status code, std::string_view text,
                    std::string log_error) {
    channel_->DisableKeepAlive();
    if (grpc) {
      GrpcWebBridge::ServeStatus(head, CorsFields(), status, *channel_);
    } else {
      HttpResponse response{code, head.version()};
      if (code == http::status::payload_too_large) {
        response.reason("Request Entity Too Large");
      }
      response.set(http::field::content_type, "text/plain; charset=utf-8");
      response.body() = std::string(text);
      shared_.router.Reply(head, client_, response, {std::move(log_error)},
                           *channel_);
    }
    Refused();
  };
  if (charge_.refused()) {
    return answer({GrpcCode::kResourceExhausted, kBudgetExhaustedText},
                  http::status::service_unavailable, kBudgetExhaustedText,
                  kBudgetExhaustedText);
  }
  if (error == http::error::body_limit) {
    const auto declared = parser_->content_length();
    return answer(OversizedBodyStatus(framing, declared ? *declared : 0),
                  http::status::payload_too_large,
                  "413 Request Entity Too Large",
                  "request body over " + std::to_string(limit) + " bytes");
  }
  if (error == asio::error::timed_out) {
    const std::string text =
        "request body not received within " +
        std::to_string(shared_.limits.body_timeout.count()) + " ms";
    return answer({GrpcCode::kDeadlineExceeded, text},
                  http::status::request_timeout, "408 Request Timeout", text);
  }
  std::string text = UnreadableAnswer(error, false);
  if (text.empty()) return;  // the client left: close
  asio::post(shared_.io, [self = shared_from_this(), text = std::move(text)] {
    self->AnswerAndClose(text);
  });
}

Connection::Answered Connection::Answer() {
  HttpRequest request = parser_->release();
  const size_t body_held = parser_->body_held();
  parser_.reset();
  CallState ctx(fd_, *channel_, *hold_, shared_, [this, body_held] {
    hold_->Drop(body_held);
    // The read buffer grew with the body; nothing is read while the stream
    // runs.
    buffer_.shrink_to_fit();
  });
  Dispatch(request, client_, shared_.bridge, shared_.router, ctx, *channel_);
  if (channel_->failed()) return Answered::kClosed;
  if (channel_->pending() != nullptr) {
    after_answer_ =
        channel_->keep_alive() ? After::kNextRequest : After::kClose;
    return Answered::kHandedBack;
  }
  return channel_->keep_alive() ? Answered::kNext : Answered::kClosed;
}

void Connection::Serve(Step step, error_code read_error) {
  try {
    while (true) {
      if (step == Step::kHeadRead) {
        if (!CheckHead()) return;
        read_error = ReadReady(/*head_only=*/false);
        if (read_error == asio::error::would_block) {
          const auto deadline = Clock::now() + shared_.limits.body_timeout;
          asio::post(shared_.io, [self = shared_from_this(), deadline] {
            self->ReadBody(deadline);
          });
          return;
        }
      }
      if (read_error) return RefuseBody(read_error);
      const Answered answered = Answer();
      if (answered == Answered::kClosed) return;
      // The client has not taken all of the answer yet: the I/O thread
      // writes the rest as it reads, and goes on from there.
      if (answered == Answered::kHandedBack) {
        return OnIo(&Connection::WriteAnswer);
      }
      StartRequest();
      read_error = ReadReady(/*head_only=*/true);
      if (read_error == asio::error::would_block) {
        if (!head_started_) return OnIo(&Connection::WaitForRequest);
        const auto deadline = *head_started_ + shared_.limits.head_timeout;
        asio::post(shared_.io, [self = shared_from_this(), deadline] {
          self->ReadHead(deadline);
        });
        return;
      }
      if (read_error) {
        std::string text = UnreadableAnswer(read_error, charge_.refused());
        if (text.empty()) return;  // the client left: close
        asio::post(shared_.io,
                   [self = shared_from_this(), text = std::move(text)] {
                     self->AnswerAndClose(text);
                   });
        return;
      }
      step = Step::kHeadRead;
    }
  } catch (...) {
    // Whatever went wrong (running out of memory while answering, say)
    // ends this connection only.
    try {
      base::log::Error("connection failed; closing it",
                       {{"client", client_},
                        {"error", DescribeFailure(std::current_exception())}});
    } catch (...) {
    }
  }
}

}  // namespace web
