#include "task/manager.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "task/errors.h"
#include "task/worker.h"
#include "util/file_id.h"
#include "util/files.h"
#include "util/scan.h"

namespace task {

taskManager& Manager() {
  // Never destroyed: its worker loop runs until the process ends.
  static taskManager* const manager = new taskManager(DefaultSlots());
  return *manager;
}

taskManager::taskManager(int slots)
    : waitingQueue_(NewImageQueue()),
      worker_(std::make_shared<WorkerState>(std::max(slots, 1))) {
  workerThread_ = std::thread([this] { ForeverDoCompress(); });
}

taskManager::~taskManager() {
  waitingQueue_->Close();
  workerThread_.join();
  std::unique_lock<std::mutex> l(worker_->runsMu);
  worker_->runsDone.wait(l, [this] { return worker_->running == 0; });
}

int taskManager::Slots() const { return worker_->slots; }

void taskManager::SetCallbacks(StartCallback onStart, SuccessCallback onSuccess,
                               FailedCallback onFailed) {
  std::lock_guard<std::mutex> l(worker_->callbacksMu);
  worker_->OnCompressStart = std::move(onStart);
  worker_->OnCompressSuccess = std::move(onSuccess);
  worker_->OnCompressFailed = std::move(onFailed);
}

void taskManager::SetCompressFunctionForTesting(CompressFunction fn) {
  std::lock_guard<std::mutex> l(worker_->callbacksMu);
  worker_->compress = std::move(fn);
}

bool taskManager::has(const std::string& path) const {
  return path2image_.find(std::string_view(path)) != path2image_.end();
}

void taskManager::registerImage(const TaskImagePtr& ti) {
  path2image_.emplace(std::string_view(ti->Path), ti);
  if (!ti->CanonicalPath().empty()) {
    worker_->claims.AddSource(ti->CanonicalPath(), ti.get());
  }
  std::lock_guard<std::mutex> l(idsMu_);
  id2image_.emplace(ti->ID, ti);
}

void taskManager::unregister(const TaskImagePtr& ti) {
  auto it = path2image_.find(std::string_view(ti->Path));
  if (it != path2image_.end() && it->second == ti) {
    path2image_.erase(it);
    if (!ti->CanonicalPath().empty()) {
      worker_->claims.RemoveSource(ti->CanonicalPath(), ti.get());
    }
    std::lock_guard<std::mutex> l(idsMu_);
    id2image_.erase(ti->ID);
  }
  waitingQueue_->Remove(ti);
}

TaskImagePtr taskManager::lookupLocked(uint64_t id) const {
  auto it = id2image_.find(id);
  return it == id2image_.end() ? nullptr : it->second;
}

std::vector<TaskImagePtr> taskManager::Include(
    const NameSink& chName, const std::vector<std::string>& paths) {
  std::lock_guard<std::mutex> l(mu_);
  // Paths not registered yet, with their sizes, in the order found.
  std::vector<std::pair<std::string, int64_t>> pending;
  util::GrepImagesChan(
      [&](util::PathFileInfo&& f) {
        if (chName) chName(f.FileInfo.Name);
        if (has(f.Path)) return;
        pending.emplace_back(std::move(f.Path), f.FileInfo.Size);
      },
      paths);

  // Ascending byte order; of a path found more than once the last note
  // counts (stable sort keeps the order of equal paths).
  std::stable_sort(
      pending.begin(), pending.end(),
      [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<TaskImagePtr> newTaskImages;
  newTaskImages.reserve(pending.size());
  // One file has one task, whatever spelling found it: each new path is
  // resolved to its canonical spelling (its folder's links resolved), one
  // resolution per folder.
  std::string lastDir;
  base::Result<std::string> lastCanonical = std::string();
  for (size_t i = 0; i < pending.size(); ++i) {
    if (i + 1 < pending.size() && pending[i + 1].first == pending[i].first) {
      continue;
    }
    const std::string& path = pending[i].first;
    std::string dir = util::DirOf(path);
    if (i == 0 || dir != lastDir) {
      lastDir = dir;
      lastCanonical = util::CanonicalFolder(dir);
    }
    std::string canonical;
    if (lastCanonical) {
      std::string name = path.substr(path.find_last_of('/') + 1);
      canonical = (lastCanonical->size() > 1 ? *lastCanonical + "/"
                                             : *lastCanonical) +
                  name;
      if (worker_->claims.SourceAt(canonical)) continue;
    }
    TaskImagePtr ti =
        TaskImage::NewTaskImage(std::move(pending[i].first), pending[i].second);
    ti->SetCanonicalPath(std::move(canonical));
    registerImage(ti);
    newTaskImages.push_back(std::move(ti));
  }
  return newTaskImages;
}

std::vector<TaskImagePtr> taskManager::Images() {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<TaskImagePtr> all;
  all.reserve(path2image_.size());
  for (const auto& [path, ti] : path2image_) all.push_back(ti);
  return all;
}

TaskImagePtr taskManager::GetImage(uint64_t id) {
  std::lock_guard<std::mutex> l(idsMu_);
  auto it = id2image_.find(id);
  return it == id2image_.end() ? nullptr : it->second;
}

void taskManager::Remove(const std::vector<uint64_t>& ids) {
  std::lock_guard<std::mutex> l(mu_);
  for (uint64_t id : ids) {
    TaskImagePtr ti = lookupLocked(id);
    if (!ti) continue;
    unregister(ti);
    // A diagnostic line straight to standard output, in one write.
    std::string line = "remove " + ti->DebugString() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    ti->DropCacheFiles(&worker_->claims);
  }
}

bool taskManager::Restore(const std::vector<uint64_t>& ids) {
  std::lock_guard<std::mutex> l(mu_);
  bool allRestored = true;
  for (uint64_t id : ids) {
    TaskImagePtr ti = lookupLocked(id);
    if (!ti) continue;
    // A task that is not compressed stays as it is; any other failure has
    // been logged by the task and is answered.
    base::MaybeError e = ti->Restore(&worker_->claims);
    if (e && *e != errorNotCompressed()) allRestored = false;
    waitingQueue_->Remove(ti);
  }
  return allRestored;
}

void taskManager::Compress(const std::vector<uint64_t>& ids, OptionPtr option) {
  std::lock_guard<std::mutex> l(mu_);
  auto queue = [&](const TaskImagePtr& ti) {
    SetOptionForRequest(*worker_, ti, option);
    waitingQueue_->Append(ti);
  };
  if (ids.empty()) {
    for (const auto& [path, ti] : path2image_) queue(ti);
    return;
  }
  for (uint64_t id : ids) {
    if (TaskImagePtr ti = lookupLocked(id)) queue(ti);
  }
}

}  // namespace task
