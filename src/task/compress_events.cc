/*
 * Supplies a receiver that ignores whatever it is told, as one shared object built on first call,
 * so a caller can report without a null check.
 */
#include "task/compress_events.h"

namespace task {
namespace {

class NoEvents : public CompressEvents {
 public:
  void OnCompressStart(const std::shared_ptr<TaskImage>&) override {}
  void OnCompressSuccess(const std::shared_ptr<TaskImage>&) override {}
  void OnCompressFailed(const std::shared_ptr<TaskImage>&,
                        const base::Error&) override {}
};

}  // namespace

CompressEvents& NoCompressEvents() {
  static NoEvents* const events = new NoEvents;  // never freed
  return *events;
}

}  // namespace task
