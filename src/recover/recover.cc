#include "recover/recover.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <map>
#include <optional>
#include <vector>

#include "app/flags.h"
#include "platform/files.h"
#include "platform/local_time.h"
#include "platform/path_rules.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "task/cache_compact.h"
#include "task/cache_index.h"
#include "task/cache_names.h"
#include "task/cache_store.h"
#include "util/file_id.h"
#include "util/files.h"

namespace recover {
namespace {

constexpr app::FlagDef kFlags[] = {
    {"cacheDir", app::FlagKind::kString,
     "dir for image backup and thumbnails, as given to the service (default "
     "the working directory)"},
    {"force", app::FlagKind::kBool,
     "with -restore: put back even over a file the service did not write, "
     "after keeping that file too"},
    {"list", app::FlagKind::kBool,
     "list the kept files: kind, image path, size, modified, name; then "
     "their count and size, in all and by kind"},
    {"prune", app::FlagKind::kInt,
     "list which kept originals older than this many days would be removed: "
     "only those whose image still holds the file the service wrote there "
     "(a dry run; give -remove to remove them)"},
    {"remove", app::FlagKind::kBool,
     "with -prune: remove the kept originals it lists as removable, and "
     "their records"},
    {"restore", app::FlagKind::kString,
     "put back the newest kept original of this image path (or the kept "
     "file of this name)"},
    {"to", app::FlagKind::kString,
     "with -restore of a kept file's name: put it back at this path instead "
     "(needed for a kept file no record names)"},
};

struct Request {
  std::string cacheDir;
  bool force = false;
  bool list = false;
  std::optional<std::string> restore;
  std::optional<std::string> to;
  std::optional<int64_t> prune;
  bool remove = false;
};

// The longest age -prune takes, in days (a million years).
constexpr int64_t kMaxPruneDays = int64_t{365} * 1000000;

// Exit status of -list when it listed everything but found the index
// damaged or kept files that no record names.
constexpr int kListedWithDamage = 3;

// The length of the valid UTF-8 sequence at s[i] of two or more bytes, or 0.
size_t Utf8SequenceAt(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t lead = b(i);
  size_t n;
  uint32_t cp;
  if (lead >= 0xc2 && lead <= 0xdf) {
    n = 2, cp = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    n = 3, cp = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    n = 4, cp = lead & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3f);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10ffff ||
      (cp >= 0xd800 && cp <= 0xdfff)) {
    return 0;
  }
  return n;
}

std::string LocalTime(int64_t ns) {
  std::time_t seconds = static_cast<std::time_t>(ns / 1000000000);
  if (ns < 0 && ns % 1000000000 != 0) --seconds;
  std::tm tm{};
  if (!platform::LocalTime(seconds, &tm)) return "?";
  char text[32];
  if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm) == 0) {
    return "?";
  }
  return text;
}

const char* KindWord(task::KeptKind kind) {
  return kind == task::KeptKind::kBackup ? "backup" : "replaced";
}

// A kept file that is still there, with its status.
struct Present {
  const task::KeptEntry* entry;
  util::FileId file;
};

std::vector<Present> PresentEntries(const task::CacheIndex& index,
                                    const std::string& dir) {
  std::vector<Present> present;
  for (const task::KeptEntry& e : index.entries) {
    base::Result<util::FileId> id =
        util::StatId(platform::JoinPath(dir, e.name));
    if (!id || !id->valid()) continue;
    present.push_back({&e, *id});
  }
  return present;
}

bool Newer(const task::KeptEntry& a, const task::KeptEntry& b) {
  if (a.keptAtNs != b.keptAtNs) return a.keptAtNs > b.keptAtNs;
  return a.name > b.name;
}

std::string NormalPath(const std::string& path) {
  auto abs = platform::AbsolutePath(path);
  return platform::CleanPath(abs ? *abs : path);
}

// Whether a and b are one file (device and index), both existing.
bool SameFile(const std::string& a, const std::string& b) {
  auto sa = platform::Status(a);
  auto sb = platform::Status(b);
  return sa && sb && sa->device == sb->device && sa->index == sb->index;
}

// Whether the file now at the entry's image path is one this system wrote
// there: the file it recorded placing over this kept file, or the put-back
// of a later kept copy of exactly that file.
bool WrittenByUs(const task::KeptEntry& entry, const util::FileId& now,
                 const task::CacheIndex& index) {
  if (entry.placed.Unchanged(now)) return true;
  if (!entry.placed.valid()) return false;
  for (const task::KeptEntry& other : index.entries) {
    if (other.restored.Unchanged(now) && other.source.Unchanged(entry.placed)) {
      return true;
    }
  }
  return false;
}

// The live run of a service that holds a present kept file for target's
// image path, or "".
std::string LiveHolder(const task::CacheStore& cache,
                       const task::CacheIndex& index, const std::string& dir,
                       const std::string& target) {
  const std::string normal = NormalPath(target);
  for (const Present& p : PresentEntries(index, dir)) {
    if (p.entry->dropped ||
        !platform::SamePathText(NormalPath(p.entry->imagePath), normal))
      continue;
    std::string run = p.entry->name.substr(0, task::kRunIdLength);
    if (cache.RunIsLive(run)) return run;
  }
  return "";
}

// Warns of every damaged part of the index and of the kept files no record
// names. Returns whether there was any.
bool WarnOfDamage(const std::string& program, const task::CacheIndex& index,
                  const std::string& dir, std::ostream& err) {
  for (const std::string& p : index.problems) {
    err << program << ": warning: " << p << "\n";
  }
  if (!index.unrecorded.empty()) {
    err << program << ": warning: " << index.unrecorded.size()
        << " kept file(s) in " << NormalPath(dir)
        << " that no record names, listed as \"unrecorded\" with an empty "
           "path; put one back with -restore NAME -to PATH\n";
  }
  return !index.problems.empty() || !index.unrecorded.empty();
}

// A size in bytes, and from a thousand on also in the unit that reads best.
std::string Bytes(int64_t n) {
  std::string text = std::to_string(n) + (n == 1 ? " byte" : " bytes");
  if (n < 1000) return text;
  static constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB", "PB"};
  double v = static_cast<double>(n) / 1000;
  size_t unit = 0;
  while (v >= 999.95 && unit + 1 < std::size(kUnits)) {
    v /= 1000;
    ++unit;
  }
  char shown[32];
  std::snprintf(shown, sizeof shown, " (%.1f %s)", v, kUnits[unit]);
  return text + shown;
}

std::string Files(int64_t n) {
  return std::to_string(n) + (n == 1 ? " kept file" : " kept files");
}

// Counts and sizes of kept files, by kind as listed.
class Totals {
 public:
  void Add(std::string_view kind, int64_t size) {
    Total& t = byKind_[std::string(kind)];
    ++t.count;
    t.bytes += size;
    ++all_.count;
    all_.bytes += size;
  }
  int64_t count() const { return all_.count; }
  int64_t bytes() const { return all_.bytes; }
  // "<kind>: N kept files, B bytes" for each kind there is, then the total.
  std::string Lines() const {
    std::string text;
    for (const char* kind : {"backup", "replaced", "unrecorded"}) {
      auto it = byKind_.find(kind);
      if (it == byKind_.end()) continue;
      text += std::string(kind) + ": " + Files(it->second.count) + ", " +
              Bytes(it->second.bytes) + "\n";
    }
    return text + "total: " + Files(all_.count) + ", " + Bytes(all_.bytes) +
           "\n";
  }

 private:
  struct Total {
    int64_t count = 0;
    int64_t bytes = 0;
  };
  std::map<std::string, Total> byKind_;
  Total all_;
};

// Present entries in the order they are listed: by image path, the newest
// first for each.
void SortForListing(std::vector<Present>* present) {
  std::sort(present->begin(), present->end(),
            [](const Present& a, const Present& b) {
              if (a.entry->imagePath != b.entry->imagePath) {
                return a.entry->imagePath < b.entry->imagePath;
              }
              return Newer(*a.entry, *b.entry);
            });
}

int List(const task::CacheStore& cache, const std::string& program,
         std::ostream& out, std::ostream& err) {
  const std::string dir = cache.BackupFolder();
  base::Result<task::CacheIndex> index = task::ReadCacheIndex(dir);
  if (!index) {
    err << program << ": " << index.error().text() << "\n";
    return 1;
  }
  const bool damaged = WarnOfDamage(program, *index, dir, err);
  std::vector<Present> present = PresentEntries(*index, dir);
  SortForListing(&present);
  Totals totals;
  out << "kind\tpath\tsize\tmodified\tname\n";
  for (const Present& p : present) {
    out << ListLine(KindWord(p.entry->kind), p.entry->imagePath, p.file.size,
                    p.file.mtimeNs, p.entry->name);
    totals.Add(KindWord(p.entry->kind), p.file.size);
  }
  for (const std::string& name : index->unrecorded) {
    base::Result<util::FileId> id = util::StatId(platform::JoinPath(dir, name));
    if (!id || !id->valid()) continue;
    out << ListLine("unrecorded", "", id->size, id->mtimeNs, name);
    totals.Add("unrecorded", id->size);
  }
  // After an empty line, so that a reader of the table stops there.
  out << "\n" << totals.Lines();
  out.flush();
  if (!out) return 1;
  return damaged ? kListedWithDamage : 0;
}

// The kept files that `what` names: a kept file's name (bare, or as a path
// in the backup folder), else an image path, as written or in absolute
// normal form.
bool NamesKeptFile(const std::string& what, const std::string& dir) {
  const std::string base(platform::FileNameOf(what));
  return task::IsKeptName(base) &&
         (what == base || SameFile(util::DirOf(what), dir));
}

std::vector<Present> Matching(const std::vector<Present>& present,
                              const std::string& what, const std::string& dir) {
  std::vector<Present> found;
  const std::string base(platform::FileNameOf(what));
  if (task::IsKeptName(base)) {
    bool inBackup = NamesKeptFile(what, dir);
    for (const Present& p : present) {
      if (inBackup && p.entry->name == base) found.push_back(p);
    }
    if (!found.empty()) return found;
  }
  // Image paths match by the platform's rules: on Windows, whatever the
  // letter case and separators.
  for (const Present& p : present) {
    if (platform::SamePathText(p.entry->imagePath, what)) found.push_back(p);
  }
  if (!found.empty()) return found;
  const std::string normal = NormalPath(what);
  for (const Present& p : present) {
    if (platform::SamePathText(NormalPath(p.entry->imagePath), normal)) {
      found.push_back(p);
    }
  }
  return found;
}

// Puts back a kept file: at its recorded image path, or at `to` when given.
//
// A kept file that no record names (its record lost with a damaged index)
// can be named only by its kept name, and goes back only where -to says;
// nothing tells which file it was, so any file at that path counts as one
// the service did not write. The same holds for a record of a relative path
// (written by earlier versions): the folder it was relative to is not known.
int Restore(const task::CacheStore& cache, const std::string& program,
            const std::string& what, const std::optional<std::string>& to,
            bool force, std::ostream& out, std::ostream& err) {
  const std::string dir = cache.BackupFolder();
  auto fail = [&](const std::string& path, const std::string& why) {
    err << program << ": restore " << ShownPath(path) << ": " << why << "\n";
    return 1;
  };
  base::Result<task::CacheIndex> index = task::ReadCacheIndex(dir);
  if (!index) return fail(what, index.error().text());
  WarnOfDamage(program, *index, dir, err);
  std::vector<Present> found = Matching(PresentEntries(*index, dir), what, dir);
  // Kept files no record names, known by their kept name alone.
  std::vector<task::KeptEntry> unrecorded;
  if (found.empty() && NamesKeptFile(what, dir)) {
    const std::string base(platform::FileNameOf(what));
    if (std::binary_search(index->unrecorded.begin(), index->unrecorded.end(),
                           base)) {
      task::KeptEntry e;
      e.name = base;
      unrecorded.push_back(std::move(e));
    }
  }
  if (found.empty() && unrecorded.empty()) {
    return fail(what, "no kept original of it in " + NormalPath(dir));
  }
  const task::KeptEntry& entry =
      !unrecorded.empty()
          ? unrecorded.front()
          : *std::min_element(found.begin(), found.end(),
                              [](const Present& a, const Present& b) {
                                return Newer(*a.entry, *b.entry);
                              })
                 ->entry;
  const bool recorded = unrecorded.empty();
  const bool knownPath = recorded && platform::IsAbsolutePath(entry.imagePath);
  // A running service's own kept file goes nowhere while it lives, not even
  // elsewhere with -to: its Restore relies on the file. Its name tells its
  // run, also while that service is still keeping it (the file is there
  // before its record).
  const std::string ownRun = entry.name.substr(0, task::kRunIdLength);
  const bool ownRunLive = cache.RunIsLive(ownRun);
  auto refuseLive = [&](const std::string& path, const std::string& run) {
    return fail(path, "refused: a running service (run " + run +
                          ") holds it; restore it through that service, "
                          "or end the service first");
  };
  std::string target;
  if (to) {
    target = NormalPath(*to);
  } else if (!recorded) {
    if (ownRunLive) return refuseLive(what, ownRun);
    return fail(what,
                "no record names this kept file, so where it belongs is not "
                "known; give -to PATH");
  } else if (!knownPath) {
    return fail(entry.imagePath,
                "recorded as a relative path by an earlier version, and the "
                "folder it was relative to is not known; give -restore " +
                    entry.name + " -to PATH");
  } else {
    target = entry.imagePath;
  }
  // Only at its recorded path does the record tell what the service wrote.
  const bool atRecordedPath =
      knownPath && platform::SamePathText(target, entry.imagePath);
  const std::string kept = platform::JoinPath(dir, entry.name);
  // A running service may be compressing or holding this image: its kept
  // copy is what its own Restore relies on. Not even -force touches it.
  std::string run = LiveHolder(cache, *index, dir, target);
  if (run.empty() && ownRunLive) run = ownRun;
  if (!run.empty()) return refuseLive(target, run);

  base::Result<util::FileId> now = util::StatId(target);
  if (!now) return fail(target, now.error().text());
  std::string keptNow;
  if (now->valid() && !(atRecordedPath && WrittenByUs(entry, *now, *index))) {
    if (!force) {
      std::string why;
      if (!atRecordedPath) {
        why = "refused: a file is there and nothing says the service wrote it";
      } else if (!entry.placed.valid()) {
        why =
            "refused: a file is there and the service recorded writing "
            "none over " +
            entry.name;
      } else if (entry.placed.SameFile(*now)) {
        why =
            "refused: the file there was changed after the service wrote "
            "it";
      } else {
        why = "refused: the file there is not the one the service wrote";
      }
      return fail(target, why +
                              "; -force keeps that file in the backup folder "
                              "and restores anyway");
    }
    base::Result<std::string> keptCopy =
        cache.KeepFile(target, task::KeptKind::kReplaced);
    if (!keptCopy) {
      return fail(target, "could not keep the file there, nothing changed: " +
                              keptCopy.error().text());
    }
    keptNow = *keptCopy;
    out << "kept " << ShownPath(target) << " as "
        << platform::FileNameOf(keptNow) << "\n";
  }
  base::Result<task::PutBack> done = cache.PutBackKeptReporting(kept, target);
  if (!done) {
    return fail(target, done.error().text() + "; nothing changed, " +
                            entry.name + " stays");
  }
  if (!keptNow.empty() && done->restored.valid()) {
    // The file put back is ours now: restoring the file just kept needs no
    // -force.
    if (auto e = cache.RecordPlaced(keptNow, done->restored)) {
      err << program << ": warning: " << e->text() << "\n";
    }
  }
  if (done->leftover) {
    err << program << ": warning: " << done->leftover->text() << "\n";
  }
  out << "restored " << ShownPath(target) << " from " << entry.name << "\n";
  out.flush();
  return 0;
}

// What -prune does with one kept file, and why.
struct PruneStep {
  const task::KeptEntry* entry = nullptr;  // null for an unrecorded file
  std::string name;
  std::string kind;
  std::string imagePath;
  int64_t size = 0;
  int64_t keptAtNs = 0;  // 0: not known
  bool remove = false;
  std::string why;
  util::FileId image;  // the file at the image path that allows removing
};

// Whether the file now at the entry's image path is the service's result
// over it: one it wrote there (WrittenByUs), or its result over a later kept
// copy of exactly the file it placed over this one (compressed again in a
// later run), and so on.
bool HoldsOurResult(const task::KeptEntry& entry, const util::FileId& now,
                    const task::CacheIndex& index, int depth = 0) {
  if (WrittenByUs(entry, now, index)) return true;
  if (!entry.placed.valid() || depth >= 64) return false;
  for (const task::KeptEntry& later : index.entries) {
    if (&later != &entry && later.source.Unchanged(entry.placed) &&
        HoldsOurResult(later, now, index, depth + 1)) {
      return true;
    }
  }
  return false;
}

// Whether the kept original may go, and why (or why not). holder is the
// live run that holds it, or "".
void JudgeForPrune(const task::KeptEntry& e, const task::CacheIndex& index,
                   const std::string& holder, int64_t days, int64_t cutoffNs,
                   PruneStep* step) {
  if (!holder.empty()) {
    step->why = "refused: a running service (run " + holder + ") holds it";
    return;
  }
  if (e.kind != task::KeptKind::kBackup) {
    step->why =
        "not an original: a file a result replaced, it may be the only copy "
        "of another picture";
    return;
  }
  if (e.keptAtNs > cutoffNs) {
    step->why = "kept less than " + std::to_string(days) + " day(s) ago";
    return;
  }
  if (!platform::IsAbsolutePath(e.imagePath)) {
    step->why =
        "recorded as a relative path by an earlier version: nothing tells "
        "which file its image is";
    return;
  }
  base::Result<util::FileId> now = util::StatId(e.imagePath);
  if (!now) {
    step->why = "the image cannot be looked at: " + now.error().text();
    return;
  }
  if (!now->valid()) {
    step->why = "the image is gone: this may be the only copy of it";
    return;
  }
  if (HoldsOurResult(e, *now, index)) {
    step->remove = true;
    step->why = "the image still holds the result the service wrote";
  } else if (e.restored.Unchanged(*now)) {
    step->remove = true;
    step->why = "the image still holds the copy put back from it";
  } else if (!e.placed.valid()) {
    step->why = "the service recorded writing no result over the image";
  } else if (e.placed.SameFile(*now)) {
    step->why = "the image was changed after the service wrote it";
  } else {
    step->why =
        "the image is not the file the service wrote (replaced since, by "
        "another program or a later compression)";
  }
  step->image = *now;
}

std::string PruneLine(std::string_view action, const PruneStep& step) {
  std::string line(action);
  line += '\t' + step.kind + '\t' + ShownPath(step.imagePath) + '\t' +
          std::to_string(step.size) + '\t' +
          (step.keptAtNs != 0 ? LocalTime(step.keptAtNs) : "?") + '\t' +
          step.name + '\t' + step.why + '\n';
  return line;
}

// Lists, and with remove removes, the kept originals older than days whose
// image still holds the file the service wrote there. Kept files that a
// live run's records name are refused, and so are all others: replaced
// files, unrecorded ones, those whose image changed or is gone.
int Prune(const task::CacheStore& cache, const std::string& program,
          int64_t days, bool remove, std::ostream& out, std::ostream& err) {
  const std::string dir = cache.BackupFolder();
  base::Result<task::CacheIndexFiles> read = task::ReadCacheIndexFiles(dir);
  if (!read) {
    err << program << ": " << read.error().text() << "\n";
    return 1;
  }
  const task::CacheIndex& index = read->index;
  const bool damaged = WarnOfDamage(program, index, dir, err);
  // The live runs with an index file here, and the kept files their
  // records name: such a run may rely on any of them (its own, or an
  // earlier run's copy it recorded a result for).
  std::map<std::string, bool> live;
  auto isLive = [&](const std::string& run) {
    auto [it, fresh] = live.emplace(run, false);
    if (fresh) it->second = cache.RunIsLive(run);
    return it->second;
  };
  std::map<std::string, std::string> heldBy;
  for (const task::IndexFile& file : read->files) {
    const std::string run = file.name.substr(0, task::kRunIdLength);
    if (!isLive(run)) continue;
    for (const task::IndexRecord& r : file.records) heldBy.emplace(r.name, run);
  }
  const int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  const int64_t cutoffNs = nowNs - days * 86400 * int64_t{1000000000};

  std::vector<Present> present = PresentEntries(index, dir);
  SortForListing(&present);
  std::vector<PruneStep> steps;
  for (const Present& p : present) {
    PruneStep& step = steps.emplace_back();
    step.entry = p.entry;
    step.name = p.entry->name;
    step.kind = KindWord(p.entry->kind);
    step.imagePath = p.entry->imagePath;
    step.size = p.file.size;
    step.keptAtNs = p.entry->keptAtNs;
    std::string holder;
    if (const std::string run = step.name.substr(0, task::kRunIdLength);
        isLive(run)) {
      holder = run;
    } else if (auto it = heldBy.find(step.name); it != heldBy.end()) {
      holder = it->second;
    }
    JudgeForPrune(*p.entry, index, holder, days, cutoffNs, &step);
  }
  for (const std::string& name : index.unrecorded) {
    base::Result<util::FileId> id = util::StatId(platform::JoinPath(dir, name));
    if (!id || !id->valid()) continue;
    PruneStep& step = steps.emplace_back();
    step.name = name;
    step.kind = "unrecorded";
    step.size = id->size;
    step.why = "no record names it: nothing tells what it is a copy of";
  }

  out << "action\tkind\tpath\tsize\tkept\tname\twhy\n";
  Totals removable, kept;
  bool failed = false;
  for (PruneStep& step : steps) {
    if (!step.remove) {
      out << PruneLine(remove ? "kept" : "keep", step);
      kept.Add(step.kind, step.size);
      continue;
    }
    if (!remove) {
      out << PruneLine("would remove", step);
      removable.Add(step.kind, step.size);
      continue;
    }
    // Looked at again just before: the image may have changed since.
    base::Result<util::FileId> again = util::StatId(step.imagePath);
    if (!again || !again->Unchanged(step.image)) {
      step.why = "the image changed while this ran";
      out << PruneLine("kept", step);
      kept.Add(step.kind, step.size);
      continue;
    }
    if (base::MaybeError e =
            util::RemoveFile(platform::JoinPath(dir, step.name))) {
      err << program << ": prune " << step.name << ": " << e->text() << "\n";
      failed = true;
      step.why = "could not be removed";
      out << PruneLine("kept", step);
      kept.Add(step.kind, step.size);
      continue;
    }
    out << PruneLine("removed", step);
    removable.Add(step.kind, step.size);
  }
  if (remove && removable.count() > 0) {
    // The records of the removed copies go with them.
    base::Result<task::Compaction> done = task::CompactCacheIndex(cache);
    if (!done) {
      err << program
          << ": warning: index not compacted: " << done.error().text() << "\n";
    } else {
      for (const std::string& f : done->failures) {
        err << program << ": warning: index not compacted: " << f << "\n";
      }
    }
  }
  out << "\n"
      << (remove ? "removed " : "would remove ") << Files(removable.count())
      << ", " << Bytes(removable.bytes()) << "; "
      << (remove ? "left: " : "would leave: ") << Files(kept.count()) << ", "
      << Bytes(kept.bytes()) << "\n";
  if (!remove && removable.count() > 0) {
    out << "nothing was removed: give -remove to remove them\n";
  }
  out.flush();
  if (!out || failed) return 1;
  return damaged ? kListedWithDamage : 0;
}

}  // namespace

std::string UsageText(std::string_view program) {
  const std::string name = std::string(platform::FileNameOf(program));
  std::string text = "Usage of ";
  text.append(program);
  text += ":\n  " + name + " [-cacheDir DIR] -list\n";
  text += "  " + name + " [-cacheDir DIR] [-force] -restore PATH\n";
  text += "  " + name + " [-cacheDir DIR] [-force] -restore NAME -to PATH\n";
  text += "  " + name + " [-cacheDir DIR] -prune DAYS [-remove]\n";
  text += app::FlagsUsage(kFlags);
  return text;
}

std::string ShownPath(std::string_view path) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < path.size();) {
    auto b = static_cast<uint8_t>(path[i]);
    if (b == '\\') {
      // Windows names hold no control bytes, so there its separator needs
      // no escape and a path reads as the user knows it.
      out += platform::kIsWindows ? "\\" : "\\\\";
    } else if (b == '\t') {
      out += "\\t";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b >= 0x20 && b < 0x7f) {
      out += path[i];
    } else if (size_t n = b >= 0x80 ? Utf8SequenceAt(path, i) : 0; n > 0) {
      out.append(path.substr(i, n));
      i += n;
      continue;
    } else {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
    ++i;
  }
  return out;
}

std::string ListLine(std::string_view kind, std::string_view imagePath,
                     int64_t size, int64_t mtimeNs, std::string_view name) {
  std::string line(kind);
  line += '\t';
  line += ShownPath(imagePath);
  line += '\t';
  line += std::to_string(size);
  line += '\t';
  line += LocalTime(mtimeNs);
  line += '\t';
  line.append(name);
  line += '\n';
  return line;
}

int Run(std::string_view programPath, std::span<const std::string> args,
        std::ostream& out, std::ostream& err) {
  const std::string program(programPath);
  const app::ParsedFlags parsed = app::ParseFlags(kFlags, args);
  auto usageError = [&](const std::string& error) {
    err << error << "\n" << UsageText(program);
    return 2;
  };
  switch (parsed.outcome) {
    case app::ParsedFlags::Outcome::kHelp:
      err << UsageText(program);
      return 0;
    case app::ParsedFlags::Outcome::kError:
      return usageError(parsed.error);
    case app::ParsedFlags::Outcome::kRun:
      break;
  }
  if (!parsed.rest.empty()) {
    return usageError("unexpected argument: " + parsed.rest.front());
  }
  Request request;
  for (const app::FlagValue& v : parsed.values) {
    if (v.def->name == "cacheDir") request.cacheDir = v.text;
    if (v.def->name == "force") request.force = v.on;
    if (v.def->name == "list") request.list = v.on;
    if (v.def->name == "restore") request.restore = v.text;
    if (v.def->name == "to") request.to = v.text;
    if (v.def->name == "prune") request.prune = v.number;
    if (v.def->name == "remove") request.remove = v.on;
  }
  if (int(request.list) + int(request.restore.has_value()) +
          int(request.prune.has_value()) !=
      1) {
    return usageError("give one of -list, -restore and -prune");
  }
  if (request.force && !request.restore) {
    return usageError("-force goes with -restore");
  }
  if (request.remove && !request.prune) {
    return usageError("-remove goes with -prune");
  }
  if (request.prune && (*request.prune < 0 || *request.prune > kMaxPruneDays)) {
    return usageError("-prune needs a number of days from 0 to " +
                      std::to_string(kMaxPruneDays));
  }
  if (request.restore && request.restore->empty()) {
    return usageError("-restore needs a path");
  }
  if (request.to && (!request.restore || !task::IsKeptName(platform::FileNameOf(
                                             *request.restore)))) {
    return usageError("-to goes with -restore of a kept file's name");
  }
  if (request.to && request.to->empty()) {
    return usageError("-to needs a path");
  }
  const task::CacheStore cache(request.cacheDir);
  // Messages name the program without its folder.
  const std::string name = std::string(platform::FileNameOf(program));
  if (request.list) return List(cache, name, out, err);
  if (request.prune) {
    return Prune(cache, name, *request.prune, request.remove, out, err);
  }
  return Restore(cache, name, *request.restore, request.to, request.force, out,
                 err);
}

}  // namespace recover
