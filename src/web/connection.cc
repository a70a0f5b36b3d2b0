#include "web/connection.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <limits>
#include <utility>

#include "base/log.h"
#include "platform/socket.h"
#include "web/call_state.h"
#include "web/dispatch.h"
#include "web/failure_report.h"
#include "web/refusals.h"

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

// Connections looked at, longest waiting first, for one to give way when
// every place is taken.
constexpr size_t kMaxGiveWayCandidates = 8;

}  // namespace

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
      channel_(std::make_unique<BlockingChannel>(
          fd_, shared.limits.write_timeout,
          static_cast<BlockingChannel::Waits&>(*this))) {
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
    return AnswerAndClose(RefusalBytes(TooManyConnections()));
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
        self->OnDeadline(generation, ec);
      });
}

void Connection::OnDeadline(uint64_t generation, const error_code& ec) {
  if (ec || generation != timer_generation_) return;
  timed_out_ = true;
  error_code ignored;
  socket_->cancel(ignored);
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
  socket_->async_wait(tcp::socket::wait_read,
                      [self = shared_from_this()](const error_code& ec) {
                        self->OnReadable(ec);
                      });
}

void Connection::OnReadable(const error_code& ec) {
  StopWaiting();
  Disarm();
  // Idle too long, given way, or stopped: closed without an answer.
  if (ec || timed_out_ || evicted_) return;
  head_started_ = Clock::now();
  ReadHead(*head_started_ + shared_.limits.head_timeout);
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
    self->OnRead(head_only, ec, n);
  });
}

void Connection::OnRead(bool head_only, const error_code& ec, size_t n) {
  if (evicted_) return Disarm();  // gave way: closed
  if (ec == asio::error::eof) return ReadDone(head_only, Eof());
  if (ec) return ReadDone(head_only, ec);
  buffer_.commit(n);
  Progressed();
  const error_code parsed = Parse(head_only);
  if (parsed == http::error::need_more) return ReadSome(head_only);
  ReadDone(head_only, parsed);
}

void Connection::ReadDone(bool head_only, const error_code& ec) {
  Disarm();
  StopWaiting();
  if (head_only) {
    if (timed_out_) return AnswerAndClose(RefusalBytes(HeadTimeout()));
    if (ec) {
      const auto refusal = UnreadableRefusal(ec, charge_.refused());
      if (refusal) AnswerAndClose(RefusalBytes(*refusal));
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
                      self->OnRefusalWritten(ec);
                    });
}

void Connection::OnRefusalWritten(const error_code& ec) {
  Disarm();
  StopWaiting();
  if (ec || evicted_) return;
  Drain();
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
        self->OnAnswerWritten(ec);
      });
}

void Connection::OnAnswerWritten(const error_code& ec) {
  Disarm();
  // Not read in time, given way, or stopped: closed.
  if (ec || evicted_) return StopWaiting();
  Progressed();
  if (!channel_->pending()->serializer.is_done()) return WriteSomeAnswer();
  StopWaiting();
  channel_->EndPending();
  switch (after_answer_) {
    case After::kNextRequest:
      return NextRequest();
    case After::kDrain:
      return Drain();
    case After::kClose:
      return;
  }
}

void Connection::NextRequest() {
  StartRequest();
  // A pipelining client's next request may have arrived already.
  const error_code ec = Parse(/*head_only=*/true);
  if (!ec) return OnPool(Step::kHeadRead);
  if (ec != http::error::need_more) {
    const auto refusal = UnreadableRefusal(ec, charge_.refused());
    if (refusal) AnswerAndClose(RefusalBytes(*refusal));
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
        self->OnDrained(ec, n);
      });
}

void Connection::OnDrained(const error_code& ec, size_t n) {
  drained_ += n;
  if (ec || timed_out_ || evicted_ || drained_ >= kMaxDrainBytes) {
    StopWaiting();
    return Disarm();
  }
  DrainSome();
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

void Connection::Refuse(const Refusal& refusal) {
  // Answered through the bridge or the router, as any answer; the
  // connection closes after it.
  channel_->DisableKeepAlive();
  SendRefusal(refusal, parser_->get().base(), client_, shared_.router,
              *channel_);
  Refused();
}

bool Connection::CheckHead() {
  const auto& head = parser_->get().base();
  body_limit_ = IsGrpcWebRequest(head) ? MaxBodyBytes(FramingOf(head))
                                       : shared_.limits.max_router_body_bytes;
  channel_->Begin(head.version(), parser_->keep_alive(),
                  head.method() == http::verb::head);
  // Checked before the body is read, so that a page under a hostile name
  // gets nothing buffered. The only check of the Host: whatever is served
  // has passed it.
  if (!HasLoopbackHost(head)) {
    Refuse(NotLoopbackHost());
    return false;
  }
  // An HTTP/1.1 request names its host exactly once (an HTTP/1.0 one may
  // leave it out): refused as a head that cannot be read.
  if (head.version() >= 11 && head.count(http::field::host) != 1) {
    asio::post(shared_.io, [self = shared_from_this()] {
      self->AnswerAndClose(RefusalBytes(BadRequest()));
    });
    return false;
  }
  const auto declared = parser_->content_length();
  if (declared && *declared > body_limit_) {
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
  parser_->body_limit(body_limit_);
  if (auto expect = head.find(http::field::expect);
      expect != head.end() && beast::iequals(expect->value(), "100-continue") &&
      !parser_->is_done()) {
    if (!channel_->WriteRaw("HTTP/1.1 100 Continue\r\n\r\n")) return false;
  }
  return true;
}

void Connection::RefuseBody(const error_code& error) {
  if (charge_.refused()) return Refuse(BudgetExhausted());
  if (error == http::error::body_limit) {
    const auto declared = parser_->content_length();
    return Refuse(BodyTooLarge(FramingOf(parser_->get().base()),
                               declared ? *declared : 0, body_limit_));
  }
  if (error == asio::error::timed_out) {
    return Refuse(BodyTimeout(shared_.limits.body_timeout));
  }
  const auto refusal = UnreadableRefusal(error, false);
  if (!refusal) return;  // the client left: close
  asio::post(shared_.io,
             [self = shared_from_this(), text = RefusalBytes(*refusal)] {
               self->AnswerAndClose(text);
             });
}

Connection::Answered Connection::Answer() {
  HttpRequest request = parser_->release();
  const size_t body_held = parser_->body_held();
  parser_.reset();
  CallState ctx(fd_, *channel_, *hold_, shared_.streams, shared_.limits,
                [this, body_held] {
                  hold_->Drop(body_held);
                  // The read buffer grew with the body; nothing is read while
                  // the stream runs.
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
        const auto refusal = UnreadableRefusal(read_error, charge_.refused());
        if (!refusal) return;  // the client left: close
        asio::post(shared_.io,
                   [self = shared_from_this(), text = RefusalBytes(*refusal)] {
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
