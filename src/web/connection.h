// One client connection of the listener, from accept to close.
//
// A connection is served in two modes. While it waits (for a request to
// begin, for the rest of a head or body, for its client to read an answer,
// for a refused client to finish sending) it holds no thread: the
// listener's I/O thread waits for it with Asio's asynchronous operations,
// under a deadline (ServerLimits). Once a request's head has arrived it
// moves to a thread of the HandlerPool, which checks the head, reads the
// body if it follows at once, dispatches the request and writes the answer
// with non-blocking writes. What of an answer the system does not take at
// once goes back to the I/O thread, which writes the rest as the client
// reads; so a client that reads slowly (or not at all) holds no thread.
// A stream's handler keeps its thread (it may run as long as its client
// stays) and waits for room to write in it. After an answer the serving
// thread goes on with the next request if its bytes arrive within
// `linger`, else it hands the connection back to the I/O thread. While a
// pool thread holds the connection, its socket is taken out of the I/O
// thread's reactor, so the bytes of a busy connection wake no other
// thread.
//
// When every place is taken, a newcomer takes the place of a connection
// that is not making progress: one waiting for a request, for the rest of
// a head or body, or for its client to read (an answer, or a stream whose
// writes have stood still for a moment). Of those, the one that has waited
// longest since a byte last moved gives way (MakeRoom).
//
// Thread safety: at any moment a connection belongs either to the I/O
// thread (inside its completion handlers) or to one pool thread; each hands
// it to the other through a queue (Asio's post, HandlerPool::Run), which
// orders their accesses. Its place in ListenerShared::waiting is guarded by
// waiting_mu, which the I/O thread takes to choose who gives way.
// ListenerShared's members say who may touch them.
#ifndef WEB_CONNECTION_H_
#define WEB_CONNECTION_H_

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/socket.h"
#include "web/blocking_channel.h"
#include "web/grpc_web.h"
#include "web/handler_pool.h"
#include "web/memory_budget.h"
#include "web/request_parser.h"
#include "web/router.h"
#include "web/server_limits.h"

namespace web {

class Connection;
struct Refusal;

// What the connections of one listener share.
struct ListenerShared {
  ListenerShared(const GrpcWebBridge& bridge, const Router& router,
                 const ServerLimits& limits, boost::asio::io_context& io)
      : bridge(bridge),
        router(router),
        limits(limits),
        budget(limits.request_memory_budget),
        io(io) {}

  const GrpcWebBridge& bridge;
  const Router& router;
  const ServerLimits limits;
  MemoryBudget budget;
  boost::asio::io_context& io;
  HandlerPool pool;

  std::mutex mu;
  std::condition_variable ended;  // notified whenever `live` shrinks
  std::set<Connection*> live;     // guarded by mu
  // Set when the listener stops: a connection made later is shut down at
  // once. Guarded by mu.
  bool closing = false;
  // Called (under mu) when the last connection has ended after `closing`
  // was set. Set before the first connection is made.
  std::function<void()> all_closed;

  // Connections holding one of the limits.max_connections places, and
  // connections being refused for want of one.
  std::atomic<size_t> placed{0};
  std::atomic<size_t> refusing{0};
  // Connections running a server stream; at most StreamPlaces().
  std::atomic<size_t> streams{0};

  // Connections waiting on their client, the one that has waited longest
  // since a byte last moved first. Guarded by waiting_mu.
  std::mutex waiting_mu;
  std::list<Connection*> waiting;
};

class Connection final : public std::enable_shared_from_this<Connection>,
                         private BlockingChannel::Waits {
 public:
  enum class Kind {
    kServed,   // holds a place: counted in ListenerShared::placed
    kRefused,  // answered 503 and closed: counted in `refusing`
  };

  // Takes the accepted socket and registers the connection in
  // shared.live. Called on the I/O thread.
  static std::shared_ptr<Connection> Make(ListenerShared& shared,
                                          boost::asio::ip::tcp::socket socket,
                                          Kind kind);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // I/O thread: a served connection starts waiting for its first request;
  // a refused one gets its answer.
  void Start();

  // I/O thread, when every place is taken: closes the connection that has
  // waited longest without progress, of those that may give way, and frees
  // its place at once. False when none may.
  static bool MakeRoom(ListenerShared& shared);

  // The socket's descriptor, for shutting it down from another thread
  // under shared.mu.
  platform::NativeSocket fd() const;

 private:
  using Clock = std::chrono::steady_clock;
  using ReadBuffer = boost::beast::basic_flat_buffer<BudgetAllocator<char>>;

  // What a connection in shared.waiting waits for.
  enum class Wait : uint8_t {
    kNone,         // not waiting (not in the list)
    kIdle,         // the next request (I/O thread)
    kHead,         // the rest of a head (I/O thread)
    kBody,         // the rest of a body (I/O thread)
    kAnswer,       // its client to read an answer (I/O thread)
    kDrain,        // a refused client to stop sending (I/O thread)
    kStreamWrite,  // room for a stream's write (its serving thread)
  };
  // What follows an answer the I/O thread finishes writing.
  enum class After : uint8_t { kNextRequest, kClose, kDrain };
  // How Answer left the connection.
  enum class Answered : uint8_t { kNext, kClosed, kHandedBack };

  Connection(ListenerShared& shared, boost::asio::ip::tcp::socket socket,
             Kind kind);

  // I/O thread. A connection is known to the reactor (Register) only
  // while the I/O thread waits for it; a serving thread holds it as a bare
  // blocking descriptor (Unregister). Each asynchronous operation is
  // started by one function and completed by its On* pair.
  bool Register();
  void Unregister();
  void WaitForRequest();
  void OnReadable(const boost::system::error_code& ec);
  void ReadHead(Clock::time_point deadline);
  void ReadBody(Clock::time_point deadline);
  void ReadSome(bool head_only);
  void OnRead(bool head_only, const boost::system::error_code& ec, size_t n);
  void ReadDone(bool head_only, const boost::system::error_code& ec);
  // Writes a refusal's bytes (RefusalBytes), then drains.
  void AnswerAndClose(std::string text);
  void OnRefusalWritten(const boost::system::error_code& ec);
  void Drain();
  void DrainSome();
  void OnDrained(const boost::system::error_code& ec, size_t n);
  void WriteAnswer();
  void WriteSomeAnswer();
  void OnAnswerWritten(const boost::system::error_code& ec);
  void NextRequest();
  void Arm(Clock::time_point deadline);
  void OnDeadline(uint64_t generation, const boost::system::error_code& ec);
  void Disarm();

  // Either thread, by whoever holds the connection: enters shared.waiting
  // at its end (or moves there), notes that a byte moved (to the end of
  // the line), or leaves it.
  void Await(Wait what);
  void Progressed();
  void StopWaiting();
  // BlockingChannel::Waits, for a stream's write that waits for room.
  void AwaitRoom() override { Await(Wait::kStreamWrite); }
  void StopAwaitingRoom() override { StopWaiting(); }
  bool GaveWay() const override { return evicted_.load(); }
  // Under waiting_mu, on the I/O thread.
  bool MayGiveWay(Clock::time_point now) const;
  void GiveWay();

  // Pool thread.
  enum class Step { kHeadRead, kBodyRead };
  void Serve(Step step, boost::system::error_code read_error);
  // Checks the head (its Host, its body's announced length) and sets the
  // body limit; false when it refused the request.
  bool CheckHead();
  void RefuseBody(const boost::system::error_code& error);
  // Answers the current request with `refusal` through the channel; the
  // connection then closes (Refused).
  void Refuse(const Refusal& refusal);
  Answered Answer();
  // Reads and parses the current phase (the head, or the body) with what
  // arrives within `linger`; would_block when it is not complete by then.
  boost::system::error_code ReadReady(bool head_only);

  // Either thread, by whoever holds the connection. The parser sees each
  // byte of the buffer once: Parse feeds it what it has not seen, and
  // reports need_more only when it has seen everything.
  boost::asio::mutable_buffer ReadSpace(boost::system::error_code& ec);
  boost::system::error_code Parse(bool head_only);
  boost::system::error_code Eof();
  void StartRequest();
  void Refused();

  // Either thread: hands the connection to the I/O thread or the pool.
  void OnIo(void (Connection::*step)());
  void OnPool(Step step, boost::system::error_code read_error = {});

  ListenerShared& shared_;
  const Kind kind_;
  std::optional<boost::asio::ip::tcp::socket> socket_;
  std::optional<boost::asio::steady_timer> timer_;
  const platform::NativeSocket fd_;
  boost::asio::ip::tcp protocol_ = boost::asio::ip::tcp::v4();
  std::string client_;
  ConnectionCharge charge_;
  ReadBuffer buffer_;
  std::unique_ptr<BlockingChannel> channel_;
  // The request being read or served.
  std::optional<RequestHold> hold_;
  std::optional<RequestParser> parser_;
  // The current request's body limit, by its kind; set by CheckHead.
  size_t body_limit_ = 0;
  // When the current head's first byte arrived (or the connection was
  // found readable); the head deadline counts from it.
  std::optional<Clock::time_point> head_started_;
  std::string answer_;  // a raw answer being written
  size_t drained_ = 0;
  After after_answer_ = After::kNextRequest;

  // I/O thread only.
  uint64_t timer_generation_ = 0;
  bool timed_out_ = false;

  // Guarded by shared.waiting_mu.
  Wait waiting_ = Wait::kNone;
  std::list<Connection*>::iterator waiting_position_;
  Clock::time_point progress_at_;

  // Set by GiveWay on the I/O thread; read by whoever holds the connection
  // and by the destructor, which may run on a pool thread.
  std::atomic<bool> evicted_{false};
  std::atomic<bool> place_released_{false};
};

}  // namespace web

#endif  // WEB_CONNECTION_H_
