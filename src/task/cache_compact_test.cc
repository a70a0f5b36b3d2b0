// Compaction of the cache index: runs made with the cache store in this
// process (each ended with StartNewRunForTesting), then compacted, then read
// back with the reader imgsvc-recover and the service use.
#include "task/cache_compact.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/files.h"
#include "task/cache_index.h"
#include "task/cache_names.h"
#include "task/cache_store.h"
#include "testing/test_util.h"
#include "util/file_id.h"

namespace task {
namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;
using testing_util::ReadFileOrDie;
using testing_util::ScopedTempDir;
using testing_util::WriteFileOrDie;

std::string NameOf(const std::string& path) {
  return fs::path(path).filename().string();
}

// The name of a kept file starts with the id of the run that kept it, as the names of index files
// do, so cutting both at kRunIdLength is what matches a copy with the index files of its run.
std::string RunOf(const std::string& keptPath) {
  return NameOf(keptPath).substr(0, kRunIdLength);
}

// The index files in the folder with their bytes, by name.
std::map<std::string, std::string> IndexFiles(const std::string& backup) {
  std::map<std::string, std::string> files;
  // A folder that is not there yet counts as one without index files; directory_iterator would
  // throw on it.
  if (!fs::exists(backup)) return files;
  for (const auto& entry : fs::directory_iterator(backup)) {
    const std::string name = entry.path().filename().string();
    // The kept files lie in the same folder, so entries are picked by name.
    if (IsIndexName(name)) files[name] = ReadFileOrDie(entry.path().string());
  }
  return files;
}

// The one run whose index files step made.
std::string RunMadeBy(const std::string& backup,
                      const std::function<void()>& step);

// A run with several index files gives one id here, as the set drops the duplicates.
std::set<std::string> RunsWithFiles(
    const std::map<std::string, std::string>& files) {
  std::set<std::string> runs;
  for (const auto& [name, bytes] : files) {
    runs.insert(name.substr(0, kRunIdLength));
  }
  return runs;
}

// Compares the runs that have index files before and after step. A run that only records a
// put-back has no kept file whose name would give its id, so RunOf can't be used for it. When step
// made no index file the result is an empty string and the expectation fails, but the test goes
// on.
std::string RunMadeBy(const std::string& backup,
                      const std::function<void()>& step) {
  const std::set<std::string> before = RunsWithFiles(IndexFiles(backup));
  step();
  std::set<std::string> made;
  for (const std::string& run : RunsWithFiles(IndexFiles(backup))) {
    if (!before.contains(run)) made.insert(run);
  }
  EXPECT_EQ(made.size(), 1u);
  return made.empty() ? "" : *made.begin();
}

class CacheCompactTest : public ::testing::Test {
 public:
  // The run is state of the process, not of a CacheStore, so a new one is started here and in
  // TearDown: no test appends to the index files of another.
  void SetUp() override { StartNewRunForTesting(); }
  void TearDown() override { StartNewRunForTesting(); }

  // Images go to the fixture's folder, which all cases share, so a later case simply overwrites
  // the a.jpg of an earlier one. Only the cache folder is fresh for each case.
  std::string Image(const std::string& name, const std::string& bytes) {
    const std::string path = tmp_.Join(name);
    WriteFileOrDie(path, bytes);
    return path;
  }

  // One compression of path in place in the current run: keeps the file,
  // puts the result over it and records it. Returns the kept file's path.
  std::string Compress(const std::string& path, const std::string& result) {
    // The copy must be made before the result replaces the file, or it would hold the result and
    // not the original.
    base::Result<std::string> kept = cache_.KeepFile(path, KeptKind::kBackup);
    EXPECT_TRUE(kept.has_value()) << kept.error().text();
    WriteFileOrDie(path + ".out", result);
    // The result of this call tests true when there is an error, so EXPECT_FALSE is the check for
    // success, here and for RecordPlaced, DropKept, PutBackKept and TryLock below.
    EXPECT_FALSE(platform::Rename(path + ".out", path));
    // The identity is taken after the rename, since the record has to describe the file that now
    // stands at path.
    EXPECT_FALSE(cache_.RecordPlaced(*kept, *util::StatId(path)));
    return *kept;
  }

  std::string Backup() const { return cache_.BackupFolder(); }

  ScopedTempDir tmp_;
  CacheStore cache_{tmp_.Join("cache")};
};

// What a case leaves before the compaction, and what must come of it.
struct Left {
  // Each name here must be listed, but further entries are no failure. An entry can be listed
  // though its copy is gone, as long as its kept record stays.
  std::set<std::string> keptNames;      // entries the reader lists after
  std::set<std::string> untouchedRuns;  // whose index files stay byte for byte
  std::set<std::string> goneRuns;       // whose index files are removed
  std::set<std::string> rewrittenRuns;  // whose index files are rewritten
  // Checks the index after the compaction, when set.
  std::function<void(const CacheIndex&)> check;
  // Has to live until the compactions are over: closing the file would give up the lock, and the
  // run would count as ended.
  std::unique_ptr<platform::File> heldMarker;  // "another process" lives
  bool damaged = false;  // the reader reports a problem before and after
};

// Each case builds a cache, says in a Left what must become of each run's index files, and the
// loop at the end compacts and compares. Cases get the fixture itself, so they work on the cache_
// the loop has just replaced.
TEST_F(CacheCompactTest, DropsOnlyRecordsOfGoneCopiesOfEndedRuns) {
  struct Case {
    const char* name;
    std::function<Left(CacheCompactTest&)> make;
  };
  const Case cases[] = {
      {"a dropped copy's records go, a present copy's stay",
       [](CacheCompactTest& t) {
         Left left;
         const std::string kept = t.Compress(t.Image("a.jpg", "a"), "sa");
         // Both copies belong to one run, so a single index file mixes records that must stay with
         // records that may go. That is what calls for a rewrite and not a removal.
         const std::string dropped = t.Compress(t.Image("b.jpg", "b"), "sb");
         EXPECT_FALSE(t.cache_.DropKept(dropped));
         // Ends the run. Without this its marker would still be locked and the compaction would
         // pass over its files, whatever they hold.
         StartNewRunForTesting();
         left.keptNames = {NameOf(kept)};
         left.rewrittenRuns = {RunOf(kept)};
         left.check = [kept](const CacheIndex& index) {
           ASSERT_EQ(index.entries.size(), 1u);
           // Every record of the present copy is still there.
           EXPECT_TRUE(index.entries[0].source.valid());
           EXPECT_TRUE(index.entries[0].placed.valid());
         };
         return left;
       }},
      {"a run whose copies are all gone loses its index file",
       [](CacheCompactTest& t) {
         Left left;
         const std::string a = t.Image("a.jpg", "a");
         const std::string gone = t.Compress(a, "sa");
         EXPECT_FALSE(t.cache_.PutBackKept(gone, a));
         StartNewRunForTesting();
         // This run has nothing to drop, so its file must come through byte for byte and not be
         // counted as rewritten.
         const std::string kept = t.Compress(t.Image("b.jpg", "b"), "sb");
         StartNewRunForTesting();
         left.keptNames = {NameOf(kept)};
         left.goneRuns = {RunOf(gone)};
         left.untouchedRuns = {RunOf(kept)};
         return left;
       }},
      {"a copy deleted by hand, its deletion unrecorded, goes too",
       [](CacheCompactTest& t) {
         Left left;
         const std::string gone = t.Compress(t.Image("a.jpg", "a"), "sa");
         // Deleting the file directly leaves no dropped record, so the compaction can only know
         // from the folder's listing that the copy is gone.
         fs::remove(gone);
         StartNewRunForTesting();
         left.goneRuns = {RunOf(gone)};
         return left;
       }},
      {"records of an earlier run's copy in a later run's file stay",
       [](CacheCompactTest& t) {
         Left left;
         const std::string a = t.Image("a.jpg", "a");
         const std::string kept = t.Compress(a, "sa");
         StartNewRunForTesting();
         // A later run places a result over it again, recorded for the
         // earlier copy, and drops a copy of its own.
         WriteFileOrDie(a + ".out", "sa again");
         EXPECT_FALSE(platform::Rename(a + ".out", a));
         const util::FileId again = *util::StatId(a);
         // This puts a record about the first run's copy into the second run's index file. Whether
         // a record may go thus depends on the copy it names, not on the run that wrote it.
         EXPECT_FALSE(t.cache_.RecordPlaced(kept, again));
         const std::string dropped = t.Compress(t.Image("b.jpg", "b"), "sb");
         EXPECT_FALSE(t.cache_.DropKept(dropped));
         StartNewRunForTesting();
         left.keptNames = {NameOf(kept)};
         left.untouchedRuns = {RunOf(kept)};
         left.rewrittenRuns = {RunOf(dropped)};
         left.check = [again](const CacheIndex& index) {
           ASSERT_EQ(index.entries.size(), 1u);
           // The latest placed record wins in the reader. Had the compaction dropped the one of
           // the later run, placed would fall back to the first result and this would fail.
           EXPECT_TRUE(index.entries[0].placed.Unchanged(again));
         };
         return left;
       }},
      // The newer copy was put back; the older one follows it without
      // -force only while the put-back's record says what it left.
      {"a put-back that an older present copy's restore relies on stays",
       [](CacheCompactTest& t) {
         Left left;
         const std::string a = t.Image("a.jpg", "original");
         const std::string older = t.Compress(a, "once");
         StartNewRunForTesting();
         const std::string newer = t.Compress(a, "twice");
         StartNewRunForTesting();
         // After this the image holds "once" again, but as a file with an identity of its own.
         // Only the restored record links that identity to the service, so the newer copy's
         // records must outlive the copy.
         EXPECT_FALSE(t.cache_.PutBackKept(newer, a));
         const util::FileId back = *util::StatId(a);
         StartNewRunForTesting();
         left.keptNames = {NameOf(older), NameOf(newer)};
         // The run that did the put-back is in none of the sets, yet it is covered: the loop fails
         // when its file is removed, and the counts must show no rewrite.
         left.untouchedRuns = {RunOf(older), RunOf(newer)};
         left.check = [back, newer](const CacheIndex& index) {
           // This loop passes when the newer copy has no entry at all; keptNames is what demands
           // the entry.
           for (const KeptEntry& e : index.entries) {
             if (e.name == NameOf(newer)) {
               EXPECT_TRUE(e.restored.Unchanged(back));
             }
           }
         };
         return left;
       }},
      {"once the older copy is put back too, everything goes",
       [](CacheCompactTest& t) {
         Left left;
         const std::string a = t.Image("a.jpg", "original");
         const std::string older = t.Compress(a, "once");
         StartNewRunForTesting();
         const std::string newer = t.Compress(a, "twice");
         StartNewRunForTesting();
         const std::string putBack = RunMadeBy(t.Backup(), [&] {
           // The newest copy goes back first: it turns "twice" into "once", which is what the
           // older copy was replaced by, and the older one then brings back "original". With no
           // copy left in the folder, nothing relies on the first put-back any more.
           EXPECT_FALSE(t.cache_.PutBackKept(newer, a));
           EXPECT_FALSE(t.cache_.PutBackKept(older, a));
         });
         StartNewRunForTesting();
         EXPECT_EQ(ReadFileOrDie(a), "original");
         left.goneRuns = {RunOf(older), RunOf(newer), putBack};
         return left;
       }},
      {"the current run's files are left alone",
       [](CacheCompactTest& t) {
         Left left;
         const std::string ended = t.Compress(t.Image("a.jpg", "a"), "sa");
         EXPECT_FALSE(t.cache_.DropKept(ended));
         StartNewRunForTesting();
         // The run of this copy isn't ended before the case returns, so its records must stay
         // although the copy they name is gone.
         const std::string mine = t.Compress(t.Image("b.jpg", "b"), "sb");
         EXPECT_FALSE(t.cache_.DropKept(mine));
         left.goneRuns = {RunOf(ended)};
         left.untouchedRuns = {RunOf(mine)};
         return left;
       }},
      {"another process's live run is left alone, also one that only records",
       [](CacheCompactTest& t) {
         Left left;
         const std::string kept = t.Compress(t.Image("a.jpg", "a"), "sa");
         StartNewRunForTesting();
         // This run keeps nothing: it puts an earlier run's copy back.
         const std::string recorder = RunMadeBy(t.Backup(), [&] {
           EXPECT_FALSE(t.cache_.PutBackKept(kept, t.tmp_.Join("a.jpg")));
         });
         // Ending the run gives up this process's lock on the marker, so that the lock can be
         // taken again below in the role of the other process.
         StartNewRunForTesting();
         // Its process still lives: it holds the marker.
         auto marker = platform::File::OpenForUpdate(
             (fs::path(t.cache_.ThumbnailFolder()) / RunMarkerName(recorder))
                 .string());
         EXPECT_TRUE(marker);
         if (marker) {
           EXPECT_FALSE(marker->TryLock());
           left.heldMarker =
               std::make_unique<platform::File>(std::move(*marker));
         }
         // The kept record goes with this run while the recorder's file, with its record of the
         // same copy, stays. The reader passes over a record whose kept record is missing, so that
         // is no problem to report.
         left.goneRuns = {RunOf(kept)};
         left.untouchedRuns = {recorder};
         return left;
       }},
      {"a file with a damaged line is left as it is",
       [](CacheCompactTest& t) {
         Left left;
         const std::string kept = t.Compress(t.Image("a.jpg", "a"), "sa");
         // With the copy dropped, the file would be removed were it not for the damage added
         // below.
         EXPECT_FALSE(t.cache_.DropKept(kept));
         StartNewRunForTesting();
         for (const auto& [name, bytes] : IndexFiles(t.Backup())) {
           // The added text ends in a line feed, so it counts as a whole line and is reported.
           // Without one it would pass for a line torn by a kill and be ignored.
           WriteFileOrDie(t.Backup() + "/" + name, bytes + "kept damaged\n");
         }
         left.untouchedRuns = {RunOf(kept)};
         left.damaged = true;
         return left;
       }},
      {"an ended run's file torn in its header goes",
       [](CacheCompactTest& t) {
         Left left;
         // This case never calls the cache store, so nothing else would have made the folder.
         fs::create_directories(t.Backup());
         const std::string run = RunIdFor(1, 1);
         // The first 9 of the header's 20 characters and no line feed: the reader takes it for a
         // header torn by a kill, reports no problem and finds no records.
         WriteFileOrDie(t.Backup() + "/" + IndexName(run, 0), "imgsvc-ca");
         left.goneRuns = {run};
         return left;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before left, and so destroyed after it: a held marker is closed before its folder
    // is deleted.
    ScopedTempDir tmp;
    cache_ = CacheStore(tmp.Join("cache"));
    StartNewRunForTesting();
    Left left = c.make(*this);
    const std::map<std::string, std::string> before = IndexFiles(Backup());
    std::set<std::string> ran = RunsWithFiles(before);
    for (const auto* runs :
         {&left.untouchedRuns, &left.goneRuns, &left.rewrittenRuns}) {
      for (const std::string& run : *runs) {
        // A run named in a set but without an index file would never come up in the comparison
        // below, and its expectation would pass unchecked.
        EXPECT_TRUE(ran.contains(run)) << run << " made no index file";
      }
    }

    base::Result<Compaction> done = CompactCacheIndex(cache_);
    ASSERT_TRUE(done.has_value()) << done.error().text();
    EXPECT_THAT(done->failures, IsEmpty());

    const std::map<std::string, std::string> after = IndexFiles(Backup());
    for (const auto& [name, bytes] : before) {
      const std::string run = name.substr(0, kRunIdLength);
      SCOPED_TRACE(name);
      auto now = after.find(name);
      if (left.goneRuns.contains(run)) {
        EXPECT_EQ(now, after.end());
      } else if (now == after.end()) {
        ADD_FAILURE() << "removed";
      } else if (left.untouchedRuns.contains(run)) {
        EXPECT_EQ(now->second, bytes);
      } else if (left.rewrittenRuns.contains(run)) {
        // At least one whole line must be gone, so the file has to be strictly smaller.
        EXPECT_LT(now->second.size(), bytes.size());
      }
    }
    // Files are compared with runs here, which holds as long as each run in a case makes just one
    // index file.
    EXPECT_EQ(done->filesRemoved, static_cast<int>(left.goneRuns.size()));
    EXPECT_EQ(done->filesRewritten,
              static_cast<int>(left.rewrittenRuns.size()));
    // Readable by today's reader, every line of the files it wrote whole.
    base::Result<CacheIndex> index = ReadCacheIndex(Backup());
    ASSERT_TRUE(index.has_value()) << index.error().text();
    EXPECT_EQ(index->problems.empty(), !left.damaged);
    std::set<std::string> listed;
    for (const KeptEntry& e : index->entries) listed.insert(e.name);
    if (left.check) left.check(*index);
    for (const std::string& name : left.keptNames) {
      EXPECT_TRUE(listed.contains(name)) << name;
    }
    // Fails when the compaction drops the kept record of a copy that is still in the folder.
    EXPECT_THAT(index->unrecorded, IsEmpty());
    for (const auto& [name, bytes] : after) {
      EXPECT_TRUE(bytes.starts_with(std::string(kIndexHeader) + "\n")) << name;
    }
    // A second compaction finds nothing more to do.
    base::Result<Compaction> again = CompactCacheIndex(cache_);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->filesRemoved + again->filesRewritten, 0);
    EXPECT_EQ(IndexFiles(Backup()), after);
    // Ends the case's last run before its cache folder is deleted.
    StartNewRunForTesting();
  }
}

}  // namespace
}  // namespace task
