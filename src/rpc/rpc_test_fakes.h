// Test doubles for stream handlers: a call context the test ends, and a
// writer that records messages and can be held (a client that stops reading)
// or made to fail (a client that is gone).
#ifndef RPC_RPC_TEST_FAKES_H_
#define RPC_RPC_TEST_FAKES_H_

#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "web/grpc_service.h"

namespace rpc::testing {

class FakeCallContext : public web::CallContext {
 public:
  void Cancel() {
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
    cv_.notify_all();
  }
  bool IsDone() override {
    std::lock_guard<std::mutex> lock(mu_);
    return done_;
  }
  bool WaitDone(std::chrono::milliseconds timeout) override {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, timeout, [this] { return done_; });
    return done_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// Records a copy of every message it is given, with the time it arrived.
// While held, Send blocks (after recording nothing) until released.
template <typename M>
class RecordingWriter : public web::ServerWriter {
 public:
  struct Sent {
    std::chrono::steady_clock::time_point at;
    M message;
  };

  bool Send(const google::protobuf::Message& message) override {
    return Record(dynamic_cast<const M&>(message));
  }
  // The message is parsed back (bytes that do not parse fail the send) and
  // its bytes kept as well.
  bool SendSerialized(std::string_view payload) override {
    M message;
    if (!message.ParseFromArray(payload.data(),
                                static_cast<int>(payload.size()))) {
      ADD_FAILURE() << "a serialised message that does not parse";
      return false;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      serialized_.emplace_back(payload);
    }
    return Record(message);
  }
  // The bytes of every message given to SendSerialized.
  std::vector<std::string> serialized() {
    std::lock_guard<std::mutex> lock(mu_);
    return serialized_;
  }

  void Hold() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  void FailFromNowOn() {
    std::lock_guard<std::mutex> lock(mu_);
    fail_ = true;
  }
  // Waits until a Send is blocked in the writer.
  void WaitInSend() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return in_send_ > 0; });
  }
  // Waits until `n` messages have been recorded; false after `timeout`.
  bool WaitForCount(
      size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return sent_.size() >= n; });
  }
  std::vector<Sent> sent() {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }

 private:
  bool Record(const M& message) {
    std::unique_lock<std::mutex> lock(mu_);
    ++in_send_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return !held_; });
    --in_send_;
    if (fail_) return false;
    sent_.push_back({std::chrono::steady_clock::now(), message});
    cv_.notify_all();
    return true;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool fail_ = false;
  int in_send_ = 0;
  std::vector<Sent> sent_;
  std::vector<std::string> serialized_;
};

}  // namespace rpc::testing

#endif  // RPC_RPC_TEST_FAKES_H_
