#include "task/manager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/log.h"
#include "platform/pages.h"
#include "platform/path_rules.h"
#include "platform/paths.h"
#include "task/cache_store.h"
#include "task/errors.h"
#include "task/worker.h"
#include "util/file_id.h"
#include "util/files.h"
#include "util/scan.h"

namespace task {

namespace {
std::atomic<taskManager*> processManager{nullptr};
}  // namespace

taskManager& StartManager(CacheStore cache) {
  // Never destroyed: its worker loop runs until the process ends.
  static taskManager* const manager =
      new taskManager(DefaultSlots(), std::move(cache));
  processManager.store(manager, std::memory_order_release);
  return *manager;
}

taskManager& Manager() {
  taskManager* manager = processManager.load(std::memory_order_acquire);
  if (manager == nullptr) {
    base::log::Error("the task manager is used before it was started");
    std::abort();
  }
  return *manager;
}

taskManager::taskManager(int slots, CacheStore cache)
    : waitingQueue_(NewImageQueue()),
      worker_(
          std::make_shared<WorkerState>(std::max(slots, 1), std::move(cache))) {
  workerThread_ = std::thread([this] { ForeverDoCompress(); });
}

taskManager::~taskManager() {
  waitingQueue_->Close();
  workerThread_.join();
  std::unique_lock<std::mutex> l(worker_->runsMu);
  worker_->runsDone.wait(l, [this] { return worker_->running == 0; });
}

int taskManager::Slots() const { return worker_->slots; }

const CacheStore& taskManager::Cache() const { return worker_->cache; }

void taskManager::SetEvents(CompressEvents& events) {
  std::lock_guard<std::mutex> l(worker_->callbacksMu);
  worker_->events = &events;
}

void taskManager::SetCompressFunctionForTesting(CompressFunction fn) {
  std::lock_guard<std::mutex> l(worker_->callbacksMu);
  worker_->compress = std::move(fn);
}

namespace {

using Clock = std::chrono::steady_clock;

std::string Millis(Clock::duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f",
                std::chrono::duration<double, std::milli>(d).count());
  return text;
}

bool ByPath(const TaskImage* a, const TaskImage* b) {
  return a->Path < b->Path;
}

bool ById(const TaskImagePtr& a, uint64_t id) { return a->ID < id; }

// The folder part of a path as the walk spells it: everything before the last
// separator, the root ("/", "C:\") for a file in it, "." without either.
std::string_view FolderOf(std::string_view path) {
  const size_t sep = platform::LastSeparator(path);
  if (sep != std::string_view::npos) return path.substr(0, sep);
  const size_t root = platform::RootLength(path);
  return root > 0 ? path.substr(0, root) : std::string_view(".");
}

// The first element of [from, end) whose Path is not below key: searched
// from `from` onwards in growing steps, so that a run of ascending keys
// costs little whether the registry is much larger than the run or not.
std::vector<TaskImage*>::const_iterator FirstNotBelow(
    std::vector<TaskImage*>::const_iterator from,
    std::vector<TaskImage*>::const_iterator end, std::string_view key) {
  size_t step = 1;
  auto lo = from;
  while (lo != end) {
    const size_t room = static_cast<size_t>(end - lo);
    auto probe = lo + static_cast<std::ptrdiff_t>(std::min(step, room) - 1);
    if (!((*probe)->Path < key)) {
      end = probe + 1;
      break;
    }
    lo = probe + 1;
    step *= 2;
  }
  return std::lower_bound(
      lo, end, key,
      [](const TaskImage* t, std::string_view k) { return t->Path < k; });
}

// How an image's canonical spelling relates to the path it was found under.
enum class Spelling : uint8_t {
  kSame,     // the path is canonical
  kOther,    // canonical differs; see Spellings::canonical
  kUnknown,  // its folder could not be resolved (gone since the walk)
};

// An image the walk found, on its way to the registry. Kept small: there is
// one for every image under the roots.
struct Found {
  std::string path;
  int64_t size = 0;
};
// In pages of its own: the list is large and goes away with the call.
using FoundList = std::vector<Found, platform::PageAllocator<Found>>;

// How the finds (ascending path order) relate to their canonical spellings.
struct Spellings {
  std::vector<Spelling> of;  // one a find
  // For the finds of kOther, by index.
  std::unordered_map<size_t, std::string> canonical;
  // Finds to pass over: another spelling of the file comes first.
  std::vector<bool> dropped;  // empty when none is

  std::string_view CanonicalOf(const FoundList& found, size_t i) const {
    return of[i] == Spelling::kOther ? std::string_view(canonical.at(i))
                                     : std::string_view(found[i].path);
  }
};

// The canonical form (util::CanonicalFolder) of folders, each worked out
// once. A folder inside a folder that is canonical as spelt, joined to it
// with the preferred separator, under its name as stored (Windows ignores
// letter case), and itself a folder and not a link, is canonical as spelt
// too: one look at it tells, where a resolution would read every element of
// its path again.
class FolderResolver {
 public:
  const base::Result<std::string>& Resolve(std::string_view dir) {
    auto it = folders_.find(dir);
    if (it != folders_.end()) return it->second;
    const size_t sep = platform::LastSeparator(dir);
    const std::string_view name = platform::FileNameOf(dir);
    const std::string spelt(dir);
    if (sep != std::string_view::npos && !name.empty() && name != "." &&
        name != "..") {
      const std::string_view parent = FolderOf(dir);
      const base::Result<std::string>& up = ResolveByPath(parent);
      if (up && *up == parent && dir[sep] == platform::PreferredSeparator() &&
          platform::StoredFileName(spelt) == name &&
          util::IsFolderNotLink(spelt)) {
        return folders_.emplace(spelt, spelt).first->second;
      }
    }
    return ResolveByPath(dir);
  }

 private:
  const base::Result<std::string>& ResolveByPath(std::string_view dir) {
    auto it = folders_.find(dir);
    if (it == folders_.end()) {
      std::string spelt(dir);
      base::Result<std::string> real = util::CanonicalFolder(spelt);
      it = folders_.emplace(std::move(spelt), std::move(real)).first;
    }
    return it->second;
  }

  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const {
      return std::hash<std::string_view>()(s);
    }
  };
  std::unordered_map<std::string, base::Result<std::string>, Hash,
                     std::equal_to<>>
      folders_;
};

// The spelling of every find, with one resolution of each folder's links,
// and all but the first path of each canonical spelling dropped. A find the
// walk made is its folder's spelling and a name as the folder stores it,
// joined with the preferred separator; a file among the roots comes as the
// caller spelt it, which on Windows may also differ in its last separator
// ("C:\pics/a.jpg") and in the letter case of its name.
Spellings ResolveSpellings(const FoundList& found,
                           const std::vector<std::string>& roots) {
  Spellings sp;
  sp.of.assign(found.size(), Spelling::kSame);
  std::vector<std::string_view> given(roots.begin(), roots.end());
  std::sort(given.begin(), given.end());
  FolderResolver folders;
  std::string_view lastDir;
  const base::Result<std::string>* real = nullptr;
  for (size_t i = 0; i < found.size(); ++i) {
    const std::string& path = found[i].path;
    const std::string_view dir = FolderOf(path);
    if (real == nullptr || dir != lastDir) {
      lastDir = dir;
      real = &folders.Resolve(dir);
    }
    if (!*real) {
      sp.of[i] = Spelling::kUnknown;
    } else if (std::binary_search(given.begin(), given.end(),
                                  std::string_view(path))) {
      std::string canonical =
          platform::JoinPath(**real, platform::StoredFileName(path));
      if (canonical != path) {
        sp.of[i] = Spelling::kOther;
        sp.canonical.emplace(i, std::move(canonical));
      }
    } else if (**real != dir) {
      sp.of[i] = Spelling::kOther;
      sp.canonical.emplace(
          i, platform::JoinPath(**real, platform::FileNameOf(path)));
    }
  }
  // Only a find under another spelling can meet another find of one file.
  if (sp.canonical.empty()) return sp;
  std::vector<size_t> order;
  for (size_t i = 0; i < found.size(); ++i) {
    if (sp.of[i] != Spelling::kUnknown) order.push_back(i);
  }
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const std::string_view ca = sp.CanonicalOf(found, a),
                           cb = sp.CanonicalOf(found, b);
    return ca != cb ? ca < cb : a < b;
  });
  sp.dropped.assign(found.size(), false);
  for (size_t k = 1; k < order.size(); ++k) {
    if (sp.CanonicalOf(found, order[k]) ==
        sp.CanonicalOf(found, order[k - 1])) {
      sp.dropped[order[k]] = true;
    }
  }
  return sp;
}

}  // namespace

void taskManager::RegisterImages(const std::vector<TaskImagePtr>& fresh) {
  if (fresh.empty()) return;
  if (images_.empty() || ByPath(images_.back(), fresh.front().get())) {
    if (images_.capacity() - images_.size() < fresh.size()) {
      images_.reserve(images_.size() + std::max(images_.size(), fresh.size()));
    }
    for (const TaskImagePtr& ti : fresh) images_.push_back(ti.get());
  } else {
    std::vector<TaskImage*> merged;
    merged.reserve(images_.size() + fresh.size());
    auto old = images_.begin();
    for (const TaskImagePtr& ti : fresh) {
      while (old != images_.end() && ByPath(*old, ti.get())) {
        merged.push_back(*old++);
      }
      merged.push_back(ti.get());
    }
    merged.insert(merged.end(), old, images_.end());
    images_.swap(merged);
  }
  worker_->claims.AddSources(fresh);
  // Made in this order under mu_, after every task registered so far: the
  // largest ids, ascending.
  std::unique_lock<std::shared_mutex> l(idsMu_);
  ids_.insert(ids_.end(), fresh.begin(), fresh.end());
}

void taskManager::unregister(const std::vector<TaskImagePtr>& tasks) {
  std::vector<TaskImagePtr> gone;
  for (const TaskImagePtr& ti : tasks) {
    auto it =
        std::lower_bound(images_.begin(), images_.end(), ti.get(), ByPath);
    if (it != images_.end() && *it == ti.get()) gone.push_back(ti);
    waitingQueue_->Remove(ti);
  }
  if (gone.empty()) return;
  std::vector<const TaskImage*> sorted;
  for (const TaskImagePtr& ti : gone) sorted.push_back(ti.get());
  std::sort(sorted.begin(), sorted.end());
  auto isGone = [&](const TaskImage* t) {
    return std::binary_search(sorted.begin(), sorted.end(), t);
  };
  images_.erase(std::remove_if(images_.begin(), images_.end(), isGone),
                images_.end());
  std::vector<const TaskImage*> sources;
  for (const TaskImage* ti : sorted) {
    if (!ti->CanonicalPath().empty()) sources.push_back(ti);
  }
  worker_->claims.RemoveSources(std::move(sources));
  std::unique_lock<std::shared_mutex> l(idsMu_);
  ids_.erase(
      std::remove_if(ids_.begin(), ids_.end(),
                     [&](const TaskImagePtr& t) { return isGone(t.get()); }),
      ids_.end());
}

TaskImagePtr taskManager::LookupLocked(uint64_t id) const {
  auto it = std::lower_bound(ids_.begin(), ids_.end(), id, ById);
  return it == ids_.end() || (*it)->ID != id ? nullptr : *it;
}

std::vector<TaskImagePtr> taskManager::Include(
    const NameSink& chName, const std::vector<std::string>& paths) {
  const Clock::time_point start = Clock::now();
  // The walk, with no lock held. Each path is made once by the walk and
  // moved from here into its task.
  FoundList found;
  found.reserve(1024);
  util::GrepImagesChan(
      [&](util::PathFileInfo&& f) {
        if (chName) chName(f.FileInfo.Name);
        found.push_back(Found{std::move(f.Path), f.FileInfo.Size});
      },
      paths, worker_->cache.CacheOnlyFolders());
  const Clock::time_point walked = Clock::now();

  // Ascending byte order; of a path found more than once the last note
  // counts. The walk of one root mostly comes out in order already.
  auto byPath = [](const Found& a, const Found& b) { return a.path < b.path; };
  if (!std::is_sorted(found.begin(), found.end(), byPath)) {
    std::stable_sort(found.begin(), found.end(), byPath);
  }
  size_t unique = 0;
  for (size_t i = 0; i < found.size(); ++i) {
    if (i + 1 < found.size() && found[i + 1].path == found[i].path) continue;
    if (unique != i) found[unique] = std::move(found[i]);
    ++unique;
  }
  found.resize(unique);
  const Clock::time_point sorted = Clock::now();

  // One file has one task, whatever spelling found it.
  Spellings spellings = ResolveSpellings(found, paths);
  const Clock::time_point resolved = Clock::now();

  std::vector<TaskImagePtr> fresh;
  std::unique_lock<std::mutex> l(mu_);
  const Clock::time_point locked = Clock::now();
  auto next = images_.cbegin();
  for (size_t i = 0; i < found.size(); ++i) {
    if (!spellings.dropped.empty() && spellings.dropped[i]) continue;
    Found& f = found[i];
    next = FirstNotBelow(next, images_.cend(), f.path);
    if (next != images_.cend() && (*next)->Path == f.path) continue;
    const Spelling spelling = spellings.of[i];
    if (spelling != Spelling::kUnknown &&
        worker_->claims.SourceAt(spellings.CanonicalOf(found, i)) != nullptr) {
      continue;
    }
    if (fresh.empty()) fresh.reserve(found.size() - i);
    TaskImagePtr ti = TaskImage::NewTaskImage(std::move(f.path), f.size);
    if (spelling == Spelling::kOther) {
      ti->SetCanonicalPath(std::move(spellings.canonical.at(i)));
    } else if (spelling == Spelling::kUnknown) {
      ti->SetCanonicalPath("");
    }
    fresh.push_back(std::move(ti));
  }
  RegisterImages(fresh);
  l.unlock();
  const Clock::time_point registered = Clock::now();
  if (base::log::Enabled(base::log::Level::kDebug)) {
    base::log::Debug("[include] scan",
                     {{"found", std::to_string(found.size())},
                      {"new", std::to_string(fresh.size())},
                      {"walk_ms", Millis(walked - start)},
                      {"sort_ms", Millis(sorted - walked)},
                      {"resolve_ms", Millis(resolved - sorted)},
                      {"register_ms", Millis(registered - locked)},
                      {"lock_wait_ms", Millis(locked - resolved)}});
  }
  return fresh;
}

std::vector<TaskImagePtr> taskManager::Images() {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<TaskImagePtr> all;
  all.reserve(images_.size());
  for (const TaskImage* t : images_) all.push_back(LookupLocked(t->ID));
  return all;
}

TaskImagePtr taskManager::GetImage(uint64_t id) {
  std::shared_lock<std::shared_mutex> l(idsMu_);
  return LookupLocked(id);
}

void taskManager::Remove(const std::vector<uint64_t>& ids) {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<TaskImagePtr> tasks;
  std::unordered_set<uint64_t> seen;
  for (uint64_t id : ids) {
    TaskImagePtr ti = LookupLocked(id);
    if (ti && seen.insert(id).second) tasks.push_back(std::move(ti));
  }
  unregister(tasks);
  // A diagnostic line for each of the first 10 tasks, straight to standard
  // output in one write each; the rest of a large Remove (a whole folder of
  // a million photos) is counted in one line at the end, so the log does not
  // grow by a line per task.
  constexpr size_t kRemoveLinesListed = 10;
  auto print = [](const std::string& line) {
    base::log::PrintDiagnostic(line);
  };
  for (size_t i = 0; i < tasks.size(); ++i) {
    if (i < kRemoveLinesListed)
      print("remove " + tasks[i]->DebugString() + "\n");
    tasks[i]->DropCacheFiles(worker_->cache, &worker_->claims);
  }
  if (tasks.size() > kRemoveLinesListed) {
    print("remove: " + std::to_string(tasks.size() - kRemoveLinesListed) +
          " more tasks, " + std::to_string(tasks.size()) + " in all\n");
  }
}

bool taskManager::Restore(const std::vector<uint64_t>& ids) {
  // A call that names no task is answered without the registry lock, which
  // a scan or another command may hold for long.
  {
    std::shared_lock<std::shared_mutex> l(idsMu_);
    if (std::none_of(ids.begin(), ids.end(), [this](uint64_t id) {
          return LookupLocked(id) != nullptr;
        })) {
      return true;
    }
  }
  std::lock_guard<std::mutex> l(mu_);
  bool allRestored = true;
  for (uint64_t id : ids) {
    TaskImagePtr ti = LookupLocked(id);
    if (!ti) continue;
    // Out of the queue first, and a run it was handed to withdrawn, before
    // the task's lock is taken: a run that holds the lock already ends
    // before the restore undoes it; any other is not to compress.
    waitingQueue_->Remove(ti);
    // A task that is not compressed stays as it is; any other failure has
    // been logged by the task and is answered.
    base::MaybeError e = ti->Restore(worker_->cache, &worker_->claims);
    if (e && *e != errorNotCompressed()) allRestored = false;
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
    for (const TaskImage* t : images_) queue(LookupLocked(t->ID));
    return;
  }
  for (uint64_t id : ids) {
    if (TaskImagePtr ti = LookupLocked(id)) queue(ti);
  }
}

}  // namespace task
