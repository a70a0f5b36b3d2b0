// For tests: a runner installed for a scope, and the codec programs of a
// tool folder with the log lines they cause kept meanwhile. Each puts back
// what it replaced when it ends, so that no test leaves a runner or a log
// sink behind.
//
// Thread safety: make and end them on the test's thread, while no codec
// runs.
#ifndef IMG_CODEC_RUNNER_TESTING_H_
#define IMG_CODEC_RUNNER_TESTING_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "img/codec_runner.h"
#include "testing/log_capture.h"

namespace img {

// Execute goes through runner while this lives.
class ScopedCodecRunner {
 public:
  explicit ScopedCodecRunner(CodecRunner& runner)
      : previous_(SetCodecRunner(&runner)) {}
  ~ScopedCodecRunner() { SetCodecRunner(previous_); }
  ScopedCodecRunner(const ScopedCodecRunner&) = delete;
  ScopedCodecRunner& operator=(const ScopedCodecRunner&) = delete;

 private:
  CodecRunner* const previous_;
};

// Execute runs the programs of the tool folder bin_dir while this lives, and
// every log line goes to Lines() instead of the standard streams.
class ScopedToolFolder {
 public:
  explicit ScopedToolFolder(std::string bin_dir)
      : runner_(std::make_unique<ProcessCodecRunner>(std::move(bin_dir))),
        previous_(SetCodecRunner(runner_.get())) {}
  ~ScopedToolFolder() { SetCodecRunner(previous_); }
  ScopedToolFolder(const ScopedToolFolder&) = delete;
  ScopedToolFolder& operator=(const ScopedToolFolder&) = delete;

  // From now on the programs of bin_dir run.
  void Use(std::string bin_dir) {
    auto next = std::make_unique<ProcessCodecRunner>(std::move(bin_dir));
    SetCodecRunner(next.get());
    runner_ = std::move(next);
  }

  std::vector<std::string> Lines() { return log_.Lines(); }

 private:
  std::unique_ptr<ProcessCodecRunner> runner_;
  CodecRunner* const previous_;
  testing_util::ScopedLogCapture log_;
};

}  // namespace img

#endif  // IMG_CODEC_RUNNER_TESTING_H_
