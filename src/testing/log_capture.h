// For tests: the log's lines kept in memory while a ScopedLogCapture lives,
// instead of going to the standard streams; the log goes back to them when it
// ends.
//
// Thread safety: lines from any thread are kept; make and end it on the
// test's thread, one at a time.
#ifndef TESTING_LOG_CAPTURE_H_
#define TESTING_LOG_CAPTURE_H_

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace testing_util {

class ScopedLogCapture {
 public:
  ScopedLogCapture() {
    base::log::SetSinkForTesting([this](std::string_view line) {
      std::lock_guard<std::mutex> l(mu_);
      lines_.emplace_back(line);
    });
  }
  ~ScopedLogCapture() { base::log::SetSinkForTesting({}); }
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  // The lines so far, each with its line feed.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }
  // The lines so far, one after the other.
  std::string Text() {
    std::lock_guard<std::mutex> l(mu_);
    std::string text;
    for (const std::string& line : lines_) text += line;
    return text;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace testing_util

#endif  // TESTING_LOG_CAPTURE_H_
