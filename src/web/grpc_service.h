// The gRPC side of the service as the gRPC-Web bridge sees it: a table of
// methods by HTTP path, each with its request and response prototypes and a
// handler. The bridge decodes the request frame, calls the handler on the
// connection's own thread, and encodes the response frames and trailer.
//
// Thread safety: the table is filled before the listener starts and only read
// afterwards. Handlers run concurrently, one call per connection thread.
#ifndef WEB_GRPC_SERVICE_H_
#define WEB_GRPC_SERVICE_H_

#include <google/protobuf/message.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace web {

// gRPC status codes the service uses.
enum class GrpcCode : int {
  kOk = 0,
  kUnknown = 2,
  kDeadlineExceeded = 4,
  kResourceExhausted = 8,
  kUnimplemented = 12,
  kInternal = 13,
};

struct GrpcStatus {
  GrpcCode code = GrpcCode::kOk;
  std::string message;  // plain text; the bridge percent-encodes it
};

// What a handler sees of its call.
class CallContext {
 public:
  virtual ~CallContext() = default;
  // True once the client has cancelled the call or its connection closed.
  virtual bool IsDone() = 0;
  // Waits until the call is done or `timeout` has passed; returns IsDone().
  virtual bool WaitDone(std::chrono::milliseconds timeout) = 0;
  // Called by the bridge when it has freed the request body (and the copy
  // decoded from it) of a server-streaming call, before the handler runs:
  // whoever counted that memory stops counting it.
  virtual void RequestBodyReleased() {}
  // Charges `bytes` that the call is about to take (the decoded message, a
  // handler's working copy of what it asked for) to the request memory
  // budget its body is charged to, before it takes them. False, with
  // nothing charged, when the budget cannot grant them: the call then takes
  // nothing and ends with BudgetExhausted. What is charged stays charged
  // until Uncharge, or until the call ends. Called on the call's own thread
  // only (the handler's, not a helper thread of it).
  virtual bool Charge(size_t /*bytes*/) { return true; }
  virtual void Uncharge(size_t /*bytes*/) {}
  // Called by the bridge before a server-streaming handler runs: false when
  // the listener has no place left for another stream, and the call is
  // refused with status 8.
  virtual bool StartStream() { return true; }
};

// The status of a call refused because the request memory budget cannot
// hold what it would take: `what` says what that is, `bytes` how much.
inline GrpcStatus BudgetExhausted(std::string_view what, size_t bytes) {
  return {GrpcCode::kResourceExhausted,
          "server busy: request memory budget exhausted (" + std::string(what) +
              " would take " + std::to_string(bytes) + " bytes)"};
}

// The largest message the service sends: the most a protobuf runtime
// serialises or parses (2 GiB - 1), and within what a frame's 32-bit length
// can say.
inline constexpr size_t kMaxResponseMessageBytes = 0x7fffffff;

// The sending side of a server stream.
class ServerWriter {
 public:
  virtual ~ServerWriter() = default;
  // Sends one message frame and flushes it to the client at once. Returns
  // false when the send failed (the client is gone, or the message is larger
  // than kMaxResponseMessageBytes and was not sent); after a failed write
  // later sends fail too. Not safe to call from two threads at the same
  // time: callers that share a writer serialise their sends.
  virtual bool Send(const google::protobuf::Message& message) = 0;
  // Send of a message the caller has serialised itself (the wire bytes of
  // one message of the method's response type), for answers too large to
  // build as a message object first.
  virtual bool SendSerialized(std::string_view payload) = 0;
};

using UnaryHandler = std::function<GrpcStatus(
    CallContext& ctx, const google::protobuf::Message& request,
    google::protobuf::Message& response)>;
using ServerStreamHandler = std::function<GrpcStatus(
    CallContext& ctx, const google::protobuf::Message& request,
    ServerWriter& writer)>;

struct GrpcMethod {
  std::string path;  // "/Service/Method"
  // Prototypes: the bridge makes fresh instances with New().
  const google::protobuf::Message* request_prototype = nullptr;
  const google::protobuf::Message* response_prototype = nullptr;
  // Exactly one of the two is set.
  UnaryHandler unary;
  ServerStreamHandler server_stream;
  // What an empty request takes in memory (set by Register).
  size_t request_object_bytes = 0;
};

class GrpcService {
 public:
  void Register(GrpcMethod method) {
    if (method.request_prototype != nullptr) {
      method.request_object_bytes = method.request_prototype->SpaceUsedLong();
    }
    std::string path = method.path;
    methods_[path] = std::move(method);
  }
  // The method at `path`, or null (the bridge answers status 12).
  const GrpcMethod* Find(std::string_view path) const {
    auto it = methods_.find(path);
    return it == methods_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, GrpcMethod, std::less<>> methods_;
};

}  // namespace web

#endif  // WEB_GRPC_SERVICE_H_
