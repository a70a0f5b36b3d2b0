// Test helpers for the web layer: a response channel that records what is
// written, a call context the test controls, a small service of test methods
// over protobuf's wrapper types, and a frame splitter.
#ifndef WEB_WEB_TEST_UTIL_H_
#define WEB_WEB_TEST_UTIL_H_

#include <google/protobuf/wrappers.pb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "web/grpc_service.h"
#include "web/http.h"

namespace web::testing {

class RecordingChannel : public ResponseChannel {
 public:
  bool WriteResponse(HttpResponse& response) override {
    std::lock_guard<std::mutex> lock(mu);
    whole = response;
    return !fail_writes;
  }
  bool StartChunked(HttpResponseHead& h) override {
    std::lock_guard<std::mutex> lock(mu);
    head = h;
    return !fail_writes;
  }
  bool WriteChunk(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu);
    if (fail_writes) return false;
    chunks.emplace_back(data);
    return true;
  }
  bool EndChunked() override {
    std::lock_guard<std::mutex> lock(mu);
    ended = true;
    return !fail_writes;
  }

  std::mutex mu;
  bool fail_writes = false;
  std::optional<HttpResponse> whole;
  std::optional<HttpResponseHead> head;
  std::vector<std::string> chunks;
  bool ended = false;
};

class FakeCallContext : public CallContext {
 public:
  bool IsDone() override { return done.load(); }
  bool WaitDone(std::chrono::milliseconds timeout) override {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done.load() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done.load();
  }
  void RequestBodyReleased() override { ++bodies_released; }
  // Grants charges up to `budget` bytes in all, as a request memory budget
  // would; records the most held at once.
  bool Charge(size_t bytes) override {
    if (bytes > budget - charged) return false;
    charged += bytes;
    peak = std::max(peak, charged);
    return true;
  }
  void Uncharge(size_t bytes) override { charged -= bytes; }
  std::atomic<bool> done{false};
  std::atomic<int> bodies_released{0};
  size_t budget = SIZE_MAX;
  size_t charged = 0;
  size_t peak = 0;
};

struct Frame {
  uint8_t flag;
  std::string payload;
};

// Splits framed bytes; a partial frame at the end is reported as a frame
// with flag 0xff and the leftover bytes.
inline std::vector<Frame> SplitFrames(std::string_view bytes) {
  std::vector<Frame> frames;
  while (!bytes.empty()) {
    if (bytes.size() < 5) {
      frames.push_back({0xff, std::string(bytes)});
      break;
    }
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    const size_t n = (size_t{p[1]} << 24) | (size_t{p[2]} << 16) |
                     (size_t{p[3]} << 8) | p[4];
    if (bytes.size() - 5 < n) {
      frames.push_back({0xff, std::string(bytes)});
      break;
    }
    frames.push_back({p[0], std::string(bytes.substr(5, n))});
    bytes.remove_prefix(5 + n);
  }
  return frames;
}

inline std::string Framed(std::string_view payload, uint8_t flag = 0) {
  std::string out;
  const auto n = static_cast<uint32_t>(payload.size());
  out += static_cast<char>(flag);
  out += static_cast<char>(n >> 24);
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  out.append(payload);
  return out;
}

inline std::string StringMessage(std::string_view text) {
  google::protobuf::StringValue m;
  m.set_value(std::string(text));
  return m.SerializeAsString();
}

// Methods of the test service "Test":
//   Echo    unary StringValue -> StringValue, answers the same text
//   Fail    unary, fails with status 2 and a message that needs encoding
//   Throw   unary, throws
//   Count   stream Int64Value n -> n messages Int64Value 0..n-1
//   Ticker  stream, one Int64Value every 20 ms until the call is done; sets
//           `ticker_ended` when it returns
//   Flood   stream, 64 KiB StringValues until a send fails or the call is
//           done; sets `flood_ended` when it returns
//   Relay   stream whose five messages are sent by another thread while the
//           handler waits for the call to end; sets `relay_ended`
struct TestService {
  TestService() {
    using google::protobuf::Int64Value;
    using google::protobuf::StringValue;
    service.Register({"/Test/Echo", &StringValue::default_instance(),
                      &StringValue::default_instance(),
                      [](CallContext&, const google::protobuf::Message& req,
                         google::protobuf::Message& res) {
                        static_cast<StringValue&>(res).set_value(
                            static_cast<const StringValue&>(req).value());
                        return GrpcStatus{};
                      },
                      nullptr});
    service.Register(
        {"/Test/Fail", &StringValue::default_instance(),
         &StringValue::default_instance(),
         [](CallContext&, const google::protobuf::Message&,
            google::protobuf::Message&) {
           return GrpcStatus{GrpcCode::kUnknown, "100% bad\r\nnews \xc3\xa9"};
         },
         nullptr});
    service.Register({"/Test/Throw", &StringValue::default_instance(),
                      &StringValue::default_instance(),
                      [](CallContext&, const google::protobuf::Message&,
                         google::protobuf::Message&) -> GrpcStatus {
                        throw std::runtime_error("handler blew up");
                      },
                      nullptr});
    service.Register({"/Test/Count", &Int64Value::default_instance(),
                      &Int64Value::default_instance(), nullptr,
                      [](CallContext&, const google::protobuf::Message& req,
                         ServerWriter& writer) {
                        const int64_t n =
                            static_cast<const Int64Value&>(req).value();
                        for (int64_t i = 0; i < n; ++i) {
                          Int64Value m;
                          m.set_value(i);
                          writer.Send(m);
                        }
                        return GrpcStatus{};
                      }});
    service.Register({"/Test/Ticker", &Int64Value::default_instance(),
                      &Int64Value::default_instance(), nullptr,
                      [this](CallContext& ctx, const google::protobuf::Message&,
                             ServerWriter& writer) {
                        int64_t i = 0;
                        while (!ctx.WaitDone(std::chrono::milliseconds(20))) {
                          Int64Value m;
                          m.set_value(i++);
                          writer.Send(m);
                        }
                        ticker_ended.store(true);
                        return GrpcStatus{};
                      }});

    service.Register({"/Test/Flood", &Int64Value::default_instance(),
                      &StringValue::default_instance(), nullptr,
                      [this](CallContext& ctx, const google::protobuf::Message&,
                             ServerWriter& writer) {
                        StringValue m;
                        m.set_value(std::string(64 << 10, 'f'));
                        while (!ctx.IsDone() && writer.Send(m)) {
                        }
                        flood_ended.store(true);
                        return GrpcStatus{};
                      }});
    service.Register({"/Test/Relay", &Int64Value::default_instance(),
                      &Int64Value::default_instance(), nullptr,
                      [this](CallContext& ctx, const google::protobuf::Message&,
                             ServerWriter& writer) {
                        std::thread sender([&writer] {
                          for (int64_t i = 0; i < 5; ++i) {
                            Int64Value m;
                            m.set_value(i);
                            writer.Send(m);
                            std::this_thread::sleep_for(
                                std::chrono::milliseconds(5));
                          }
                        });
                        while (!ctx.WaitDone(std::chrono::milliseconds(500))) {
                        }
                        sender.join();
                        relay_ended.store(true);
                        return GrpcStatus{};
                      }});
  }

  GrpcService service;
  std::atomic<bool> relay_ended{false};
  std::atomic<bool> ticker_ended{false};
  std::atomic<bool> flood_ended{false};
};

}  // namespace web::testing

#endif  // WEB_WEB_TEST_UTIL_H_
