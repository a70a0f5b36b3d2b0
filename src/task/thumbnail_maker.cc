#include "task/thumbnail_maker.h"

#include <algorithm>
#include <exception>

#include "platform/memory.h"
#include "platform/platform.h"

namespace task {

ThumbnailMaker::ThumbnailMaker(int slots) : slots_(std::max(slots, 1)) {}

ThumbnailMaker& ThumbnailMaker::Get() {
  // Never destroyed: request threads may use it until the process ends.
  static ThumbnailMaker* const maker = new ThumbnailMaker(platform::AvailableProcessors());
  return *maker;
}

base::Result<std::string> ThumbnailMaker::Make(
    const void* key, const std::function<base::Result<std::string>()>& make) {
  std::shared_ptr<Pending> mine;
  {
    std::unique_lock<std::mutex> l(mu_);
    if (auto it = pending_.find(key); it != pending_.end()) {
      // One generation per task: wait for the one under way.
      std::shared_ptr<Pending> theirs = it->second;
      changed_.wait(l, [&] { return theirs->done; });
      return theirs->result;
    }
    mine = std::make_shared<Pending>();
    pending_.emplace(key, mine);
    changed_.wait(l, [&] { return running_ < slots_; });
    ++running_;
    peak_ = std::max(peak_, running_);
  }
  base::Result<std::string> result =
      base::Unexpected(std::string("thumbnail: generation failed"));
  try {
    result = make();
  } catch (const std::exception& e) {
    result = base::Unexpected(std::string("thumbnail: ") + e.what());
  }
  bool last;
  {
    std::lock_guard<std::mutex> l(mu_);
    last = --running_ == 0;
    mine->result = result;
    mine->done = true;
    pending_.erase(key);
  }
  changed_.notify_all();
  // No other generation at work: the heap gives back the free pages that
  // the generations left inside it.
  if (last) platform::ReleaseFreedMemory();
  return result;
}

int ThumbnailMaker::PeakForTesting() const {
  std::lock_guard<std::mutex> l(mu_);
  return peak_;
}

}  // namespace task
