#include "util/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/log.h"
#include "platform/files.h"
#include "platform/path_rules.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/test_fixtures.h"
#include "testing/log_capture.h"
#include "testing/test_util.h"
#include "util/file_id.h"
#include "util/files_testing.h"

namespace util {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_util::ReadFileOrDie;
using testing_util::ScopedTempDir;
using testing_util::WriteFileOrDie;

// Sorted because directory_iterator gives no fixed order. It lists names with a leading dot as
// well, so a leftover ".tmp-" file would show.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    names.push_back(platform::FromFsPath(e.path().filename()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DirOfTest, Table) {
  struct Case {
    const char* path;
    const char* dir;
  };
  const Case cases[] = {{"/pics/a.png", "/pics"},
                        {"/pics//a.png", "/pics"},
                        {"/a.png", "/"},
                        {"a.png", "."},
                        {"x/y/", "x/y"}};
  // The cases cover a doubled separator, the root, a bare name, which gives ".", and a trailing
  // separator, where the last element is empty and "x/y/" gives "x/y".
  for (const auto& c : cases) EXPECT_EQ(DirOf(c.path), c.dir) << c.path;
  // "//a" is the root and a name on POSIX, a server's name on Windows.
  EXPECT_EQ(DirOf("//a"), platform::kIsWindows ? "//a" : "/");
  // Windows spells folders its own ways; on POSIX these are names with
  // backslashes and colons (platform/path_rules_test.cc has both).
  const Case windows[] = {{"C:\\pics\\a.png", "C:\\pics"},
                          {"C:\\a.png", "C:\\"},
                          {"C:a.png", "C:"},
                          {"D:/pics\\a.png", "D:/pics"},
                          {"\\\\server\\share\\a.png", "\\\\server\\share\\"}};
  if (platform::kIsWindows) {
    for (const auto& c : windows) EXPECT_EQ(DirOf(c.path), c.dir) << c.path;
  }
}

// Every spelling of one file has one canonical path, and the file one
// identity under each.
TEST(CanonicalPathTest, SpellingsOfOneFileShareOne) {
  ScopedTempDir tmp;
  ASSERT_FALSE(platform::MakeFolder(tmp.Join("pics")));
  ASSERT_FALSE(platform::MakeFolder(tmp.Join("pics/sub")));
  WriteFileOrDie(tmp.Join("pics/a.jpg"), "x");
  auto want = CanonicalPath(tmp.Join("pics/a.jpg"));
  ASSERT_TRUE(want) << want.error().text();
  // The identity is taken through the canonical path and compared below with the one found through
  // each raw spelling, so the test fails if canonicalising ends at a different file.
  auto id = StatId(*want);
  ASSERT_TRUE(id && id->valid());
  std::vector<std::string> spellings = {tmp.Join("pics//a.jpg"),
                                        tmp.Join("pics/./a.jpg"),
                                        tmp.Join("pics/sub/../a.jpg")};
  if (platform::kIsWindows) {
    // Either separator, and any letter case.
    spellings.push_back(tmp.Join("pics\\sub\\..\\a.jpg"));
    spellings.push_back(tmp.Join("PICS\\A.JPG"));
  }
  for (const std::string& s : spellings) {
    auto got = CanonicalPath(s);
    ASSERT_TRUE(got) << s;
    EXPECT_EQ(*got, *want) << s;
    auto same = StatId(s);
    ASSERT_TRUE(same) << s;
    EXPECT_TRUE(id->SameFile(*same)) << s;
  }
  auto folder = CanonicalFolder(tmp.Join("pics"));
  ASSERT_TRUE(folder);
  EXPECT_TRUE(IsInsideFolder(*want, *folder));
  // "picsx" starts with the folder's text but goes on with a letter instead of a separator, so it
  // is a sibling and not inside.
  EXPECT_FALSE(IsInsideFolder(*folder + "x", *folder));
  // A file not there yet keeps its name as given.
  auto fresh = CanonicalPath(tmp.Join("pics/New.jpg"));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(platform::FileNameOf(*fresh), "New.jpg");
  // Only the last element may be missing. The folder is resolved on disk, so a missing one is an
  // error.
  EXPECT_FALSE(CanonicalPath(tmp.Join("missing/a.jpg")));
}

TEST(CopyFileTest, CreatesFolderAndOverwrites) {
  ScopedTempDir tmp;
  WriteFileOrDie(tmp.Join("src"), "new bytes");
  std::string dst = tmp.Join("a/b/dst");
  ASSERT_FALSE(CopyFile(tmp.Join("src"), dst));
  EXPECT_EQ(ReadFileOrDie(dst), "new bytes");
  // The second source is shorter on purpose: without truncation the target would read "xew bytes".
  WriteFileOrDie(tmp.Join("src"), "x");
  ASSERT_FALSE(CopyFile(tmp.Join("src"), dst));
  EXPECT_EQ(ReadFileOrDie(dst), "x");
}

TEST(CopyFileTest, MissingSourceNamesThePath) {
  ScopedTempDir tmp;
  auto e = CopyFile(tmp.Join("missing"), tmp.Join("dst"));
  ASSERT_TRUE(e);
  EXPECT_THAT(e->text(), HasSubstr("open " + tmp.Join("missing")));
  // The failure comes before the target is created, so no empty file is left.
  EXPECT_FALSE(fs::exists(platform::ToFsPath(tmp.Join("dst"))));
}

TEST(LinkOrCopyTest, LinksAndNeverOverwrites) {
  ScopedTempDir tmp;
  WriteFileOrDie(tmp.Join("src"), "image");
  auto linked = LinkOrCopy(tmp.Join("src"), tmp.Join("second"));
  ASSERT_TRUE(linked);
  EXPECT_TRUE(*linked);
  // Equal content would also fit a copy; fs::equivalent checks that both names lead to the same
  // file.
  EXPECT_TRUE(fs::equivalent(platform::ToFsPath(tmp.Join("src")),
                             platform::ToFsPath(tmp.Join("second"))));
  WriteFileOrDie(tmp.Join("other"), "other");
  // The existing target makes the link fail, and that failure must not be taken as a reason to
  // copy over it.
  EXPECT_FALSE(LinkOrCopy(tmp.Join("src"), tmp.Join("other")));
  EXPECT_EQ(ReadFileOrDie(tmp.Join("other")), "other");
}

platform::FileStatus StatOrDie(const std::string& path) {
  auto st = platform::Status(path);
  if (!st) {
    // ASSERT macros need a function returning void, so this records the failure and gives back a
    // default status.
    ADD_FAILURE() << "stat " << path << ": " << st.error().text;
    return {};
  }
  return *st;
}

// The copy takes the source's permission bits and modification time, not
// those of the file it replaces: a backup keeps its image's, a restored
// image gets its own back.
TEST(CopyFileDurablyTest, TakesSourceModeAndTime) {
  // 0400 is a source that cannot be written, 0751 has different bits for each class of user, and
  // 04750 has a bit above 0777, which a mask of 0777 would lose.
  for (uint32_t mode : {0400, 0751, 04750}) {
    ScopedTempDir tmp;
    const std::string src = tmp.Join("src"), dst = tmp.Join("dst");
    WriteFileOrDie(src, "backup bytes");
    WriteFileOrDie(dst, "result");
    // Gives the old target a mode that none of the sources has, so a copy that kept the target's
    // mode would be noticed.
    ASSERT_FALSE(platform::SetPermissions(dst, 0666));
    {
      // The time is set while src is still writable, since mode 0400 could refuse the open for
      // update. The block closes the file before its permissions change.
      auto f = platform::File::OpenForUpdate(src);
      ASSERT_TRUE(f);
      ASSERT_FALSE(f->SetModTime(1'234'567'890'123'456'789));
    }
    ASSERT_FALSE(platform::SetPermissions(src, mode));
    ASSERT_FALSE(CopyFileDurably(src, dst));
    EXPECT_EQ(ReadFileOrDie(dst), "backup bytes");
    // Compared with what the file system kept of the source's time.
    const platform::FileStatus s = StatOrDie(src), d = StatOrDie(dst);
    // Windows keeps only whether the file is read-only.
    const uint32_t kept = !platform::kIsWindows ? mode
                          : (mode & 0222) == 0  ? 0444
                                                : 0666;
    EXPECT_EQ(d.mode, kept) << std::oct << mode;
    EXPECT_EQ(d.mtimeNs, s.mtimeNs) << std::oct << mode;
    // Whole seconds are compared because a file system may round the nanoseconds. Without this
    // check the equality above would also hold if setting the source's time had had no effect.
    EXPECT_EQ(s.mtimeNs / 1'000'000'000, 1'234'567'890);
    EXPECT_EQ(Names(tmp.path()), (std::vector<std::string>{"dst", "src"}));
  }
}

// The rename is the step that fails, so by then the temporary file is complete and has to be
// removed. The listing at the end proves that it was.
TEST(CopyFileDurablyTest, FailureLeavesTargetAndNoTemp) {
  ScopedTempDir tmp;
  WriteFileOrDie(tmp.Join("src"), "backup bytes");
  // A folder cannot be replaced by a file.
  fs::create_directories(platform::ToFsPath(tmp.Join("dst/inner")));
  auto e = CopyFileDurably(tmp.Join("src"), tmp.Join("dst"));
  ASSERT_TRUE(e);
  EXPECT_THAT(e->text(), HasSubstr("rename " + tmp.Join("dst")));
  EXPECT_TRUE(fs::is_directory(platform::ToFsPath(tmp.Join("dst/inner"))));
  EXPECT_EQ(Names(tmp.path()), (std::vector<std::string>{"dst", "src"}));
}

TEST(ReplaceFileTest, RenamesOverTarget) {
  ScopedTempDir tmp;
  WriteFileOrDie(tmp.Join("t.out"), "new");
  WriteFileOrDie(tmp.Join("t"), "old");
  ASSERT_FALSE(ReplaceFile(tmp.Join("t.out"), tmp.Join("t")));
  EXPECT_EQ(ReadFileOrDie(tmp.Join("t")), "new");
  EXPECT_FALSE(fs::exists(platform::ToFsPath(tmp.Join("t.out"))));
  // A missing tmp is noticed when it is flushed, before the rename, so the target keeps "new".
  EXPECT_TRUE(ReplaceFile(tmp.Join("missing"), tmp.Join("t")));
  EXPECT_EQ(ReadFileOrDie(tmp.Join("t")), "new");
}

// What another program does to the target in ReplaceFileIfStillTest.
std::function<void(const std::string&)>& OtherProgram() {
  static auto* f = new std::function<void(const std::string&)>;
  return *f;
}

// Another program saves over the target, rewrites it, deletes it or writes
// a file at a free target: before the guarded replacement looks, or after
// its look, just before the call that places (the hook, once). Whatever it
// did is kept, and the caller learns what was found: on Linux by the
// exchange (swapped back) and the no-replace rename; where the system has no
// exchange (Windows) by a second look just before the plain rename, which
// leaves a window of its own of one call.
TEST(ReplaceFileIfStillTest, KeepsWhatAnotherProgramPutThere) {
  ScopedTempDir tmp;
  const std::string target = tmp.Join("image");
  const std::string result = tmp.Join("image.out");
  const auto renameOver = [&](const std::string& t) {
    WriteFileOrDie(tmp.Join("theirs"), "theirs");
    ASSERT_FALSE(platform::Rename(tmp.Join("theirs"), t));
  };
  const auto rewrite = [](const std::string& t) {
    WriteFileOrDie(t, "theirs!");
  };
  const auto remove = [](const std::string& t) {
    fs::remove(platform::ToFsPath(t));
  };
  const auto create = [](const std::string& t) { WriteFileOrDie(t, "theirs"); };
  struct Case {
    const char* name;
    bool taken;  // the target holds "old" when the run starts
    std::function<void(const std::string&)> act;
    bool inWindow;  // acts between the look and the placing step
    TargetFound found;
    const char* after;  // the target's bytes after; nullptr: no file
  } cases[] = {
      {"unchanged", true, nullptr, false, TargetFound::kExpected, "new"},
      {"free", false, nullptr, false, TargetFound::kExpected, "new"},
      {"saved over", true, renameOver, false, TargetFound::kChanged, "theirs"},
      {"rewritten", true, rewrite, false, TargetFound::kChanged, "theirs!"},
      {"deleted", true, remove, false, TargetFound::kGone, nullptr},
      {"written at a free path", false, create, false, TargetFound::kAppeared,
       "theirs"},
      {"saved over in the window", true, renameOver, true,
       TargetFound::kChanged, "theirs"},
      {"rewritten in the window", true, rewrite, true, TargetFound::kChanged,
       "theirs!"},
      {"deleted in the window", true, remove, true, TargetFound::kGone,
       nullptr},
      {"written at a free path in the window", false, create, true,
       TargetFound::kAppeared, "theirs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove(target);
    if (c.taken) WriteFileOrDie(target, "old");
    WriteFileOrDie(result, "new");
    auto expected = StatId(target);
    ASSERT_TRUE(expected);
    if (c.act && !c.inWindow) c.act(target);
    std::optional<FileId> theirs;  // their file, as they left it
    bool acted = false;
    OtherProgram() = [&](const std::string& t) {
      if (acted) return;
      acted = true;
      if (c.act && c.inWindow) c.act(t);
      if (auto id = StatId(t); id && id->valid()) theirs = *id;
    };
    SetBeforePlaceForTesting([](const std::string& t) { OtherProgram()(t); });
    auto found = ReplaceFileIfStill(result, target, *expected);
    SetBeforePlaceForTesting(nullptr);
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(*found, c.found);
    if (c.after) {
      EXPECT_EQ(ReadFileOrDie(target), c.after);
    } else {
      EXPECT_FALSE(StatId(target)->valid());
    }
    if (c.found == TargetFound::kExpected) {
      EXPECT_EQ(Names(tmp.path()), std::vector<std::string>{"image"});
    } else {
      // Nothing placed: the result is left for the caller, and their file
      // is the very file they left (not a copy).
      EXPECT_EQ(ReadFileOrDie(result), "new");
      if (c.after && theirs) {
        EXPECT_TRUE(theirs->Unchanged(*StatId(target)));
      }
    }
    remove(result);
  }
}

// A scanner or indexer opens the new file of a replacement as soon as it is
// written, sharing nothing (Windows; on POSIX such an open stops nothing). A
// holder that lets go within the retries only delays the replacement; one
// that holds on fails it with an error naming the step and the file, and
// both files are as they were.
TEST(ReplaceFileTest, ConcurrentReplacementWaitsForAHolderOfTheNewFile) {
  ScopedTempDir tmp;
  const std::string target = tmp.Join("photo.jpg");
  const std::string result = tmp.Join("photo.jpg.out");
  struct Case {
    const char* name;
    bool targetTaken;  // holds "old" before the replacement
    std::function<base::MaybeError(const FileId& expected)> replace;
  };
  auto if_still = [&](const FileId& expected) -> base::MaybeError {
    auto found = ReplaceFileIfStill(result, target, expected);
    if (!found) return found.error();
    EXPECT_EQ(*found, TargetFound::kExpected);
    return std::nullopt;
  };
  const Case cases[] = {
      {"replace", true,
       [&](const FileId&) { return ReplaceFile(result, target); }},
      {"replace if still the file", true, if_still},
      {"place at a free path", false, if_still},
  };
  for (const Case& c : cases) {
    for (const bool holdsOn : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (holdsOn ? ", held on" : ", brief"));
      fs::remove(platform::ToFsPath(target));
      if (c.targetTaken) WriteFileOrDie(target, "old");
      WriteFileOrDie(result, "new");
      auto expected = StatId(target);
      ASSERT_TRUE(expected);
      platform::testing::FileHeldWithoutSharing holder(result);
      ASSERT_FALSE(holder.error()) << holder.error()->text;
      std::thread release;
      if (!holdsOn) {
        release = std::thread([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          holder.Release();
        });
      }
      base::MaybeError e = c.replace(*expected);
      if (release.joinable()) release.join();
      holder.Release();
      if (holdsOn && platform::kIsWindows) {
        ASSERT_TRUE(e);
        // The system's words for a sharing violation follow the step.
        EXPECT_THAT(e->text(), StartsWith("fsync " + result + ": "));
        EXPECT_EQ(ReadFileOrDie(result), "new");
        if (c.targetTaken) {
          EXPECT_EQ(ReadFileOrDie(target), "old");
        } else {
          EXPECT_FALSE(StatId(target)->valid());
        }
        continue;
      }
      EXPECT_FALSE(e) << e->text();
      if (e) continue;
      EXPECT_EQ(ReadFileOrDie(target), "new");
      EXPECT_EQ(Names(tmp.path()), std::vector<std::string>{"photo.jpg"});
    }
  }
}

TEST(WriteFileReplacingTest, WritesWholeFile) {
  ScopedTempDir tmp;
  // The first round creates the file and the second replaces it, so the durable path also runs
  // over an existing target.
  for (bool durable : {false, true}) {
    ASSERT_FALSE(
        WriteFileReplacing(tmp.Join("f"), durable ? "12" : "1", durable));
    EXPECT_EQ(ReadFileOrDie(tmp.Join("f")), durable ? "12" : "1");
  }
  EXPECT_EQ(Names(tmp.path()), (std::vector<std::string>{"f"}));
  // The missing folders are not created here, in contrast to CopyFile.
  EXPECT_TRUE(WriteFileReplacing(tmp.Join("no/such/f"), "x", true));
}

TEST(SetPermissionsTest, SetsBitsAndNamesTheMissingPath) {
  ScopedTempDir tmp;
  WriteFileOrDie(tmp.Join("f"), "x");
  // 0100640 & 07777 is 0640. Windows keeps just the read-only state, and as 0640 has a write bit
  // the file reads back as 0666.
  ASSERT_FALSE(SetPermissions(tmp.Join("f"), 0100640));  // type bits ignored
  EXPECT_EQ(StatOrDie(tmp.Join("f")).mode,
            platform::kIsWindows ? 0666u : 0640u);
  ASSERT_FALSE(SetPermissions(tmp.Join("f"), 0100440));
  // 0440 has no write bit, so Windows reports the file as read-only, 0444, which is 0440 | 4.
  EXPECT_EQ(StatOrDie(tmp.Join("f")).mode,
            0440u | (platform::kIsWindows ? 4 : 0));
  auto e = SetPermissions(tmp.Join("missing"), 0644);
  ASSERT_TRUE(e);
  EXPECT_THAT(e->text(), HasSubstr("chmod " + tmp.Join("missing")));
}

// Stands in for the platform's folder flush and fails for every folder, whichever is passed.
platform::MaybeOsError FailingSync(const std::string&) {
  return platform::OsError{platform::ErrorKind::kOther, 5,
                           "Input/output error"};
}

// Makes every folder flush fail and captures the warnings.
class FailingDirSyncTest : public ::testing::Test {
 protected:
  void SetUp() override { old_ = SetDirSyncForTesting(&FailingSync); }
  void TearDown() override { SetDirSyncForTesting(old_); }
  std::string Log() { return log_.Text(); }

  ScopedTempDir tmp_;
  DirSyncFn old_ = nullptr;
  testing_util::ScopedLogCapture log_;
};

// A direct call returns the flush error. The same failure inside a replacement, tested next, must
// not be returned.
TEST_F(FailingDirSyncTest, SyncDirReportsTheFailure) {
  auto e = SyncDir(tmp_.str());
  ASSERT_TRUE(e);
  EXPECT_THAT(e->text(), HasSubstr("fsync " + tmp_.str()));
}

// Once the rename has happened the target holds the new content; a failed
// folder flush after it is a warning, never an error the caller would take
// for an unchanged target.
TEST_F(FailingDirSyncTest, ReplacementsSucceedOnceRenamed) {
  const std::string target = tmp_.Join("image");
  struct Case {
    const char* name;
    std::function<base::MaybeError()> replace;
    const char* content;
  } cases[] = {
      {"ReplaceFile",
       [&] {
         WriteFileOrDie(tmp_.Join("image.out"), "from ReplaceFile");
         return ReplaceFile(tmp_.Join("image.out"), target);
       },
       "from ReplaceFile"},
      {"CopyFileDurably",
       [&] {
         WriteFileOrDie(tmp_.Join("backup"), "from CopyFileDurably");
         auto e = CopyFileDurably(tmp_.Join("backup"), target);
         // Removes the source so that the listing below can expect the target alone for all three
         // functions.
         fs::remove(platform::ToFsPath(tmp_.Join("backup")));
         return e;
       },
       "from CopyFileDurably"},
      {"WriteFileReplacing",
       [&] { return WriteFileReplacing(target, "from WriteFile", true); },
       "from WriteFile"},
  };
  for (const auto& c : cases) {
    // Resets the content before each case, so a replacement that did nothing would leave "old" and
    // fail.
    WriteFileOrDie(target, "old");
    auto e = c.replace();
    EXPECT_FALSE(e) << c.name << ": " << e->text();
    EXPECT_EQ(ReadFileOrDie(target), c.content) << c.name;
    EXPECT_EQ(Names(tmp_.path()), std::vector<std::string>{"image"}) << c.name;
  }
  std::string log = Log();
  EXPECT_THAT(log, HasSubstr("WARN"));
  EXPECT_THAT(log, HasSubstr(target));
  EXPECT_THAT(log, HasSubstr("fsync " + tmp_.str()));
  size_t warnings = 0;
  // Each round searches from one character past the start of the last match, so every occurrence
  // is counted once.
  for (size_t at = 0;
       (at = log.find("could not be flushed", at)) != std::string::npos; ++at) {
    ++warnings;
  }
  // One warning for each of the three replacements. The WriteFileReplacing case passes durable as
  // true for this reason, since without it the folder is not flushed and the count would be 2.
  EXPECT_EQ(warnings, 3u);
}

// Folder flushes shared between threads. Every flush is numbered on one
// clock with each caller's call and return, so that the test can tell which
// flushes could have covered a caller: only one that started after its call
// and ended before its return. The first flush waits until every caller has
// come, so that the others arrive while it runs.
namespace shared_flush {
std::mutex mu;
std::condition_variable changed;
uint64_t clock = 0;  // guarded by mu
int arrived = 0;     // callers that have called, guarded by mu
int expected = 0;    // guarded by mu
struct Flush {
  uint64_t start, end;
};
std::vector<Flush> flushes;  // guarded by mu

platform::MaybeOsError Hook(const std::string&) {
  std::unique_lock<std::mutex> l(mu);
  const uint64_t start = ++clock;
  changed.wait(l, [] { return arrived == expected; });
  const uint64_t end = ++clock;
  flushes.push_back({start, end});
  // Every other flush fails, so that each caller's outcome shows which
  // flush it took.
  if (flushes.size() % 2 == 0) {
    return platform::OsError{platform::ErrorKind::kOther, 5,
                             "flush " + std::to_string(flushes.size())};
  }
  return std::nullopt;
}
}  // namespace shared_flush

TEST(ConcurrentSyncDirTest, EachCallerWaitsForAFlushThatStartedAfterItsCall) {
  namespace sf = shared_flush;
  ScopedTempDir tmp;
  constexpr int kCallers = 8;
  {
    std::lock_guard<std::mutex> l(sf::mu);
    sf::expected = kCallers;
  }
  DirSyncFn old = SetDirSyncForTesting(&sf::Hook);
  struct Call {
    uint64_t called = 0, returned = 0;
    base::MaybeError e;
  };
  std::vector<Call> calls(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      {
        std::lock_guard<std::mutex> l(sf::mu);
        calls[i].called = ++sf::clock;
        ++sf::arrived;
      }
      sf::changed.notify_all();
      calls[i].e = SyncDir(tmp.str());
      std::lock_guard<std::mutex> l(sf::mu);
      calls[i].returned = ++sf::clock;
    });
  }
  for (std::thread& t : threads) t.join();
  SetDirSyncForTesting(old);
  std::lock_guard<std::mutex> l(sf::mu);
  EXPECT_LE(sf::flushes.size(), static_cast<size_t>(kCallers));
  for (int i = 0; i < kCallers; ++i) {
    const Call& c = calls[i];
    // Only a flush that started after the call and ended before the return
    // covers the caller, and its outcome must be one of theirs.
    bool covered = false;
    bool outcomeOfACover = false;
    for (size_t f = 0; f < sf::flushes.size(); ++f) {
      if (sf::flushes[f].start < c.called || sf::flushes[f].end > c.returned) {
        continue;
      }
      covered = true;
      const bool failed = (f + 1) % 2 == 0;
      if (failed ? c.e && c.e->text().find("flush " + std::to_string(f + 1)) !=
                              std::string::npos
                 : !c.e) {
        outcomeOfACover = true;
      }
    }
    EXPECT_TRUE(covered) << "caller " << i
                         << " returned without a flush started after its call";
    EXPECT_TRUE(outcomeOfACover)
        << "caller " << i << " got the outcome of a flush that did not cover "
        << "it: " << (c.e ? c.e->text() : "success");
  }
}

}  // namespace
}  // namespace util
