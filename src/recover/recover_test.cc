// The recovery program: how it shows paths, and the built binary run over a
// cache folder that a service run (simulated with the cache store) left.
#include "recover/recover.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "task/cache_index.h"
#include "task/cache_names.h"
#include "task/cache_store.h"
#include "testing/regex_matchers.h"
#include "testing/test_util.h"
#include "util/file_id.h"

extern char** environ;

namespace recover {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing_util::ReadFileOrDie;
using testing_util::ScopedTempDir;
using testing_util::WriteFileOrDie;

TEST(ShownPathTest, EscapesWhatWouldBreakALineKeepsValidUtf8) {
  const struct {
    std::string path, shown;
  } cases[] = {
      {"/a/b.jpg", "/a/b.jpg"},
      {"/a b/c.jpg", "/a b/c.jpg"},
      {"/a\nb\tc\rd", "/a\\nb\\tc\\rd"},
      {"back\\slash", platform::kIsWindows ? "back\\slash" : "back\\\\slash"},
      {"\x01\x7f", "\\x01\\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7"},
      {"\xff\xfe", "\\xff\\xfe"},
      {"\xc3", "\\xc3"},                    // cut short
      {"\xc0\xaf", "\\xc0\\xaf"},           // overlong
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // surrogate
      {"\xe2\x82", "\\xe2\\x82"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.path));
    EXPECT_EQ(ShownPath(c.path), c.shown);
  }
}

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the built imgsvc-recover with args, in folder cwd when given.
Ran RunBinary(const std::vector<std::string>& args,
              const std::string& cwd = "") {
  Ran ran;
  platform::ProgramRun run;
  if (platform::RunProgram(RECOVER_PATH, args, cwd, run)) return ran;
  ran.status = run.exit_code.value_or(-1);
  ran.out = std::move(run.out);
  ran.err = std::move(run.err);
  return ran;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines of a listing's table: those before the first empty line.
std::vector<std::string> Table(const std::string& text) {
  std::vector<std::string> lines = Lines(text);
  auto end = std::find(lines.begin(), lines.end(), "");
  lines.erase(end, lines.end());
  return lines;
}

// The lines after the table.
std::vector<std::string> Summary(const std::string& text) {
  std::vector<std::string> lines = Lines(text);
  auto end = std::find(lines.begin(), lines.end(), "");
  return end == lines.end() ? std::vector<std::string>{}
                            : std::vector<std::string>(end + 1, lines.end());
}

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  for (std::string f; std::getline(in, f, '\t');) fields.push_back(f);
  return fields;
}

// A cache folder and images as service runs leave them. The service's steps
// are taken with the cache store in this process; each run ends before the
// binary is started.
class RecoverBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_ = tmp_.Join("cache");
    store_ = task::CacheStore(cache_);
    task::StartNewRunForTesting();
  }
  void TearDown() override { task::StartNewRunForTesting(); }

  std::string Image(const std::string& name, const std::string& bytes) {
    std::string path = tmp_.Join(name);
    WriteFileOrDie(path, bytes);
    return path;
  }

  // One run compressing path in place: keeps the file, writes the result
  // beside it and renames it over, records what it placed.
  std::string CompressInPlace(const std::string& path,
                              const std::string& result) {
    base::Result<std::string> kept =
        store_.KeepFile(path, task::KeptKind::kBackup);
    EXPECT_TRUE(kept.has_value()) << kept.error().text();
    WriteFileOrDie(path + ".out", result);
    EXPECT_FALSE(platform::Rename(path + ".out", path));
    base::Result<util::FileId> placed = util::StatId(path);
    EXPECT_FALSE(store_.RecordPlaced(*kept, *placed).has_value());
    task::StartNewRunForTesting();
    return *kept;
  }

  Ran Recover(std::vector<std::string> args) {
    args.insert(args.begin(), {"-cacheDir", cache_});
    return RunBinary(args);
  }

  ScopedTempDir tmp_;
  std::string cache_;
  task::CacheStore store_;  // on cache_
};

TEST_F(RecoverBinaryTest, ListShowsEachKeptFileThatIsStillThere) {
  // Windows names cannot hold a line feed or a tab: there the odd name is
  // one the listing must show unchanged.
  const char* oddName =
      platform::kIsWindows ? "odd name \xc3\xa9.jpg" : "odd\nname\t.jpg";
  const char* oddShown =
      platform::kIsWindows ? "odd name \xc3\xa9.jpg" : "odd\\nname\\t.jpg";
  const std::string a = Image("a.jpg", "original a");
  const std::string odd = Image(oddName, "original odd!");
  const std::string gone = Image("gone.jpg", "x");
  const std::string keptA = CompressInPlace(a, "small a");
  const std::string keptOdd = CompressInPlace(odd, "small odd");
  const std::string keptGone = CompressInPlace(gone, "y");
  ASSERT_FALSE(store_.DropKept(keptGone).has_value());

  Ran ran = Recover({"-list"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_THAT(ran.err, IsEmpty());
  std::vector<std::string> lines = Table(ran.out);
  ASSERT_EQ(lines.size(), 3u) << ran.out;
  EXPECT_EQ(lines[0], "kind\tpath\tsize\tmodified\tname");
  std::vector<std::string> first = Fields(lines[1]);
  ASSERT_EQ(first.size(), 5u) << lines[1];
  EXPECT_EQ(first[0], "backup");
  EXPECT_EQ(first[1], a);
  EXPECT_EQ(first[2], "10");
  EXPECT_THAT(first[3],
              testing_util::FullyMatches(
                  "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
  EXPECT_EQ(first[4], fs::path(keptA).filename().string());
  std::vector<std::string> second = Fields(lines[2]);
  ASSERT_EQ(second.size(), 5u) << lines[2];
  EXPECT_EQ(second[1], tmp_.Join(oddShown));
  EXPECT_EQ(second[2], "13");
  EXPECT_EQ(second[4], fs::path(keptOdd).filename().string());
  // The dropped copy is neither listed nor counted.
  EXPECT_THAT(Summary(ran.out),
              ::testing::ElementsAre("backup: 2 kept files, 23 bytes",
                                     "total: 2 kept files, 23 bytes"));
}

TEST_F(RecoverBinaryTest, ListWithoutCacheDirUsesTheWorkingDirectory) {
  store_ = task::CacheStore("");
  const fs::path before = fs::current_path();
  fs::current_path(tmp_.path());
  CompressInPlace(Image("a.jpg", "original"), "small");
  fs::current_path(before);

  Ran ran = RunBinary({"-list"}, tmp_.path().string());
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(Table(ran.out).size(), 2u) << ran.out;
}

TEST_F(RecoverBinaryTest, RestoresOriginalsNewestFirstAcrossRuns) {
  const std::string a = Image("a.jpg", "original");
  CompressInPlace(a, "compressed once");
  CompressInPlace(a, "compressed twice");

  Ran ran = Recover({"-restore", a});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ReadFileOrDie(a), "compressed once");
  EXPECT_THAT(ran.out, StartsWith("restored " + a + " from "));
  // The file put back is the one the first run compressed, so its original
  // follows without -force.
  ran = Recover({"-restore", a});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ReadFileOrDie(a), "original");
  EXPECT_EQ(Table(Recover({"-list"}).out).size(), 1u);
  ran = Recover({"-restore", a});
  EXPECT_EQ(ran.status, 1);
  EXPECT_THAT(ran.err, HasSubstr("no kept original"));
}

TEST_F(RecoverBinaryTest, RestoresByKeptFileName) {
  const std::string a = Image("a.jpg", "original");
  const std::string older = CompressInPlace(a, "compressed once");
  ASSERT_FALSE(store_.DropKept(CompressInPlace(a, "compressed twice")));
  // The second run's result is not the first run's, so naming the older
  // kept file alone is refused...
  Ran ran = Recover({"-restore", fs::path(older).filename().string()});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ReadFileOrDie(a), "compressed twice");
  // ...while with nothing at the path it is put back.
  fs::remove(a);
  ran = Recover({"-restore", older});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ReadFileOrDie(a), "original");
  EXPECT_FALSE(fs::exists(older));
}

TEST_F(RecoverBinaryTest, RefusesOverAChangedFileForceKeepsIt) {
  const std::string a = Image("a.jpg", "original");
  CompressInPlace(a, "compressed");
  WriteFileOrDie(a, "edited by the user afterwards");

  Ran ran = Recover({"-restore", a});
  EXPECT_EQ(ran.status, 1);
  EXPECT_THAT(ran.err, HasSubstr("restore " + a + ": refused"));
  EXPECT_THAT(ran.err, HasSubstr("changed"));
  EXPECT_THAT(ran.out, IsEmpty());
  EXPECT_EQ(ReadFileOrDie(a), "edited by the user afterwards");

  ran = Recover({"-force", "-restore", a});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ReadFileOrDie(a), "original");
  std::vector<std::string> listed = Table(Recover({"-list"}).out);
  ASSERT_EQ(listed.size(), 2u);
  std::vector<std::string> edited = Fields(listed[1]);
  ASSERT_EQ(edited.size(), 5u);
  EXPECT_EQ(edited[0], "replaced");
  EXPECT_EQ(ReadFileOrDie(cache_ + "/backup/" + edited[4]),
            "edited by the user afterwards");

  // The original was put there by the restore, so the edit comes back
  // without -force, and nothing is lost either way.
  ran = Recover({"-restore", a});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ReadFileOrDie(a), "edited by the user afterwards");
}

TEST_F(RecoverBinaryTest, RefusesOverAFileNothingWasRecordedFor) {
  const std::string out = Image("out.jpg", "was there before");
  ASSERT_TRUE(store_.KeepFile(out, task::KeptKind::kReplaced).has_value());
  task::StartNewRunForTesting();
  // The run ended before it recorded its result.
  WriteFileOrDie(out, "some result");

  Ran ran = Recover({"-restore", out});
  EXPECT_EQ(ran.status, 1);
  EXPECT_THAT(ran.err, HasSubstr("recorded writing none"));
  EXPECT_EQ(ReadFileOrDie(out), "some result");
}

TEST_F(RecoverBinaryTest, ReplacedFileIsPutBackWhereNothingIs) {
  const std::string a = Image("a.jpg", "original");
  CompressInPlace(a, "compressed");
  fs::remove(a);
  Ran ran = Recover({"-restore", a});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ReadFileOrDie(a), "original");
}

// A service run that lives (this process holds its marker) is compressing
// the image: its backup is what its own Restore will put back. Neither a
// restore by path nor by kept name, with or without -force, touches it;
// once the run has ended the same restore works.
TEST_F(RecoverBinaryTest, RefusesWhileARunningServiceHoldsTheImage) {
  const std::string a = Image("a.jpg", "original");
  base::Result<std::string> kept = store_.KeepFile(a, task::KeptKind::kBackup);
  ASSERT_TRUE(kept.has_value()) << kept.error().text();
  const std::string keptName = fs::path(*kept).filename().string();
  const std::vector<std::vector<std::string>> attempts = {
      {"-restore", a},
      {"-force", "-restore", a},
      {"-force", "-restore", keptName},
  };
  for (const auto& args : attempts) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Ran ran = Recover(args);
    EXPECT_EQ(ran.status, 1);
    EXPECT_THAT(ran.err, HasSubstr("a running service"));
    EXPECT_THAT(ran.out, IsEmpty());
    EXPECT_EQ(ReadFileOrDie(*kept), "original");
    EXPECT_EQ(ReadFileOrDie(a), "original");
  }
  // Only the service's kept file is there: -force kept nothing.
  EXPECT_EQ(Table(Recover({"-list"}).out).size(), 2u);

  task::StartNewRunForTesting();
  WriteFileOrDie(a, "an edit after the run ended");
  Ran ran = Recover({"-force", "-restore", a});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ReadFileOrDie(a), "original");
}

// A running service's own kept file goes nowhere, not even elsewhere with
// -to; nor does one it is still keeping (the copy is on disk before its
// record, so only its name tells whose it is). Once the run has ended,
// both go where -to says.
TEST_F(RecoverBinaryTest, RefusesARunningServicesKeptFileAnywhere) {
  const std::string a = Image("a.jpg", "original");
  base::Result<std::string> kept = store_.KeepFile(a, task::KeptKind::kBackup);
  ASSERT_TRUE(kept.has_value()) << kept.error().text();
  const std::string keptName = fs::path(*kept).filename().string();
  const std::string keeping = task::KeptName(
      keptName.substr(0, task::kRunIdLength), task::kNamesPerRun - 1);
  const std::string keepingPath = cache_ + "/backup/" + keeping;
  WriteFileOrDie(keepingPath, "original");
  const std::string elsewhere = tmp_.Join("elsewhere.jpg");
  const std::vector<std::vector<std::string>> attempts = {
      {"-restore", keptName, "-to", elsewhere},
      {"-force", "-restore", keptName, "-to", elsewhere},
      {"-restore", keeping},
      {"-restore", keeping, "-to", elsewhere},
      {"-force", "-restore", keeping, "-to", elsewhere},
  };
  for (const auto& args : attempts) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Ran ran = Recover(args);
    EXPECT_EQ(ran.status, 1);
    EXPECT_THAT(ran.err, HasSubstr("a running service"));
    EXPECT_THAT(ran.out, IsEmpty());
    EXPECT_EQ(ReadFileOrDie(*kept), "original");
    EXPECT_EQ(ReadFileOrDie(keepingPath), "original");
    EXPECT_FALSE(fs::exists(elsewhere));
    EXPECT_EQ(ReadFileOrDie(a), "original");
  }

  task::StartNewRunForTesting();
  for (const std::string& name : {keptName, keeping}) {
    SCOPED_TRACE(name);
    Ran ran = Recover({"-restore", name, "-to", elsewhere});
    ASSERT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ReadFileOrDie(elsewhere), "original");
    EXPECT_FALSE(fs::exists(cache_ + "/backup/" + name));
    fs::remove(elsewhere);
  }
}

// Every index file of the cache replaced by what damage leaves.
void DamageIndexFiles(const std::string& backup, const std::string& how) {
  for (const auto& entry : fs::directory_iterator(backup)) {
    const std::string name = entry.path().filename().string();
    if (!task::IsIndexName(name)) continue;
    const std::string bytes = ReadFileOrDie(entry.path().string());
    std::string damaged;
    if (how == "truncated") damaged = bytes.substr(0, bytes.size() / 3);
    if (how == "NUL-filled") damaged = std::string(bytes.size(), '\0');
    WriteFileOrDie(entry.path().string(), damaged);
  }
}

TEST_F(RecoverBinaryTest, DamagedIndexIsWarnedOfAndItsKeptFilesListed) {
  for (const char* how : {"truncated", "emptied", "NUL-filled"}) {
    SCOPED_TRACE(how);
    ScopedTempDir tmp;
    cache_ = tmp.Join("cache");
    store_ = task::CacheStore(cache_);
    const std::string a = tmp.Join("a.jpg");
    WriteFileOrDie(a, "original a, 23 bytes...");
    const std::string kept =
        fs::path(CompressInPlace(a, "small a")).filename().string();
    DamageIndexFiles(cache_ + "/backup", how);

    Ran ran = Recover({"-list"});
    EXPECT_EQ(ran.status, 3);
    EXPECT_THAT(ran.err, HasSubstr("warning: 1 kept file(s)"));
    std::vector<std::string> lines = Table(ran.out);
    ASSERT_EQ(lines.size(), 2u) << ran.out;
    std::vector<std::string> f = Fields(lines[1]);
    ASSERT_EQ(f.size(), 5u) << lines[1];
    EXPECT_EQ(f[0], "unrecorded");
    EXPECT_EQ(f[1], "");
    EXPECT_EQ(f[2], "23");
    EXPECT_EQ(f[4], kept);

    // By image path it is not found; by its name it goes only where -to
    // says, and never over a file there without -force.
    EXPECT_EQ(Recover({"-restore", a}).status, 1);
    ran = Recover({"-restore", kept});
    EXPECT_EQ(ran.status, 1);
    EXPECT_THAT(ran.err, HasSubstr("give -to PATH"));
    ran = Recover({"-restore", kept, "-to", a});
    EXPECT_EQ(ran.status, 1);
    EXPECT_THAT(ran.err, HasSubstr("refused: a file is there"));
    EXPECT_EQ(ReadFileOrDie(a), "small a");
    ran = Recover({"-force", "-restore", kept, "-to", a});
    ASSERT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ReadFileOrDie(a), "original a, 23 bytes...");
    EXPECT_FALSE(fs::exists(cache_ + "/backup/" + kept));
    // The result it replaced is kept, recorded this time.
    lines = Table(Recover({"-list"}).out);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(Fields(lines[1])[0], "replaced");
    task::StartNewRunForTesting();
  }
}

// Image paths match by the platform's rules: on Windows whatever the letter
// case and separators, on POSIX only as the same bytes.
TEST_F(RecoverBinaryTest, ImagePathMatchesByThePlatformsRules) {
  const std::string a = Image("photo.jpg", "original");
  CompressInPlace(a, "small");
  fs::remove(a);
  std::string other = a.substr(0, a.size() - 9) + "PHOTO.JPG";
  for (char& c : other) {
    if (c == '\\') c = '/';
  }
  Ran ran = Recover({"-restore", other});
  if (platform::kIsWindows) {
    ASSERT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ReadFileOrDie(a), "original");
  } else {
    EXPECT_EQ(ran.status, 1);
    EXPECT_THAT(ran.err, HasSubstr("no kept original"));
    EXPECT_FALSE(fs::exists(a));
    EXPECT_FALSE(fs::exists(other));
  }
}

// An image included by a relative path is recorded absolute: a restore run
// from another folder writes where the image was. A relative record of an
// earlier version is put back only where -to says.
TEST_F(RecoverBinaryTest, RelativeImagePathIsRecordedAbsolute) {
  const std::string a = Image("a.jpg", "original");
  const fs::path before = fs::current_path();
  fs::current_path(tmp_.path());
  const std::string kept = CompressInPlace("a.jpg", "small");
  fs::current_path(before);
  fs::create_directory(tmp_.Join("elsewhere"));

  Ran ran = RunBinary({"-cacheDir", cache_, "-list"}, tmp_.Join("elsewhere"));
  ASSERT_EQ(ran.status, 0) << ran.err;
  ASSERT_EQ(Table(ran.out).size(), 2u);
  EXPECT_EQ(Fields(Table(ran.out)[1])[1], a);
  ran = RunBinary({"-cacheDir", cache_, "-restore", a}, tmp_.Join("elsewhere"));
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ReadFileOrDie(a), "original");
  EXPECT_FALSE(fs::exists(tmp_.Join("elsewhere/a.jpg")));
  (void)kept;
}

TEST_F(RecoverBinaryTest, RelativeRecordOfAnEarlierVersionNeedsTo) {
  const std::string a = Image("a.jpg", "original");
  const std::string keptPath = CompressInPlace(a, "small");
  const std::string kept = fs::path(keptPath).filename().string();
  // The index as an earlier version wrote it: the path as given.
  const std::string backup = cache_ + "/backup";
  for (const auto& entry : fs::directory_iterator(backup)) {
    const std::string name = entry.path().filename().string();
    if (!task::IsIndexName(name)) continue;
    fs::remove(entry.path());
  }
  task::IndexRecord r;
  r.type = task::IndexRecord::Type::kKept;
  r.timeNs = 1;
  r.name = kept;
  r.imagePath = "a.jpg";
  WriteFileOrDie(
      backup + "/" + task::IndexName(task::RunIdFor(1, 1), 0),
      std::string(task::kIndexHeader) + "\n" + task::FormatIndexRecord(r));

  Ran ran = RunBinary({"-cacheDir", cache_, "-restore", "a.jpg"},
                      tmp_.path().string());
  EXPECT_EQ(ran.status, 1);
  EXPECT_THAT(ran.err, HasSubstr("relative path"));
  EXPECT_EQ(ReadFileOrDie(a), "small");
  fs::remove(a);
  ran = Recover({"-restore", kept, "-to", a});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ReadFileOrDie(a), "original");
}

// Every record of the cache's index made `days` days older.
void AgeRecords(const std::string& backup, int64_t days) {
  for (const auto& entry : fs::directory_iterator(backup)) {
    if (!task::IsIndexName(entry.path().filename().string())) continue;
    std::istringstream in(ReadFileOrDie(entry.path().string()));
    std::string bytes;
    for (std::string line; std::getline(in, line);) {
      std::optional<task::IndexRecord> r = task::ParseIndexRecord(line);
      if (!r) {
        bytes += line + "\n";  // the header
        continue;
      }
      r->timeNs -= days * 86400 * int64_t{1000000000};
      bytes += task::FormatIndexRecord(*r);
    }
    WriteFileOrDie(entry.path().string(), bytes);
  }
}

// The fields of the line of a -prune listing about the kept file `name`.
std::vector<std::string> PruneFields(const std::string& out,
                                     const std::string& name) {
  for (const std::string& line : Table(out)) {
    std::vector<std::string> f = Fields(line);
    if (f.size() == 7 && f[5] == name) return f;
  }
  return {};
}

// -prune DAYS lists every kept file with what it would do and why, and
// removes nothing; with -remove it removes the backups kept more than DAYS
// days ago whose image still holds the service's result, and their records.
TEST_F(RecoverBinaryTest, PruneRemovesOnlyOldBackupsWhoseImageIsStillOurs) {
  enum class Then {
    kNothing,
    kEdit,      // another program writes into the result
    kReplace,   // another program puts a new file at the image path
    kDelete,    // the image is deleted
    kNoResult,  // the run ended before it recorded a result
    kReplaced,  // a result replaced a file at an output path
    kLive,      // the run goes on
    kAdopted,   // a live later run recorded a result over the copy
    kDamage,    // the index is emptied
    kTwice,     // compressed again in a later run
  };
  const struct {
    const char* name;
    Then then;
    int64_t age;  // days, of the index records
    bool removed;
    const char* action;  // of the dry run
    const char* why;
    int status;
  } cases[] = {
      {"old enough, the image still the result", Then::kNothing, 10, true,
       "would remove", "still holds the result the service wrote", 0},
      {"the result edited by another program", Then::kEdit, 10, false, "keep",
       "changed after the service wrote it", 0},
      {"the result replaced by another program", Then::kReplace, 10, false,
       "keep", "not the file the service wrote", 0},
      {"the image deleted", Then::kDelete, 10, false, "keep",
       "the image is gone", 0},
      {"younger than the days given", Then::kNothing, 6, false, "keep",
       "kept less than 7 day(s) ago", 0},
      {"no result recorded", Then::kNoResult, 10, false, "keep",
       "recorded writing no result", 0},
      {"a replaced file, not an original", Then::kReplaced, 10, false, "keep",
       "not an original", 0},
      {"a live run's backup", Then::kLive, 10, false, "keep",
       "refused: a running service", 0},
      {"an ended run's backup a live run placed a result over", Then::kAdopted,
       10, false, "keep", "refused: a running service", 0},
      {"an unrecorded kept file", Then::kDamage, 10, false, "keep",
       "no record names it", 3},
      {"compressed again by a later run: the first original goes too",
       Then::kTwice, 10, true, "would remove",
       "still holds the result the service wrote", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir tmp;
    cache_ = tmp.Join("cache");
    store_ = task::CacheStore(cache_);
    const std::string backup = cache_ + "/backup";
    const std::string a = tmp.Join("a.jpg");
    WriteFileOrDie(a, "original a");
    // Another image, old enough and still ours: removed in every case but
    // where the index is damaged.
    const std::string b = tmp.Join("b.jpg");
    WriteFileOrDie(b, "original b");
    const std::string keptB =
        fs::path(CompressInPlace(b, "small b")).filename().string();
    AgeRecords(backup, 10 - c.age);
    std::string kept;
    if (c.then == Then::kNoResult || c.then == Then::kReplaced ||
        c.then == Then::kLive) {
      base::Result<std::string> k = store_.KeepFile(
          a, c.then == Then::kReplaced ? task::KeptKind::kReplaced
                                       : task::KeptKind::kBackup);
      ASSERT_TRUE(k.has_value()) << k.error().text();
      kept = *k;
      WriteFileOrDie(a + ".out", "small a");
      ASSERT_FALSE(platform::Rename(a + ".out", a));
      if (c.then != Then::kNoResult) {
        ASSERT_FALSE(store_.RecordPlaced(kept, *util::StatId(a)));
      }
      if (c.then != Then::kLive) task::StartNewRunForTesting();
    } else {
      kept = CompressInPlace(a, "small a");
    }
    kept = fs::path(kept).filename().string();
    if (c.then == Then::kEdit) WriteFileOrDie(a, "small a, edited");
    if (c.then == Then::kReplace) {
      WriteFileOrDie(a + ".new", "small a");
      ASSERT_FALSE(platform::Rename(a + ".new", a));
    }
    if (c.then == Then::kDelete) fs::remove(a);
    if (c.then == Then::kAdopted) {
      WriteFileOrDie(a + ".out", "small a again");
      ASSERT_FALSE(platform::Rename(a + ".out", a));
      ASSERT_FALSE(store_.RecordPlaced(backup + "/" + kept, *util::StatId(a)));
    }
    if (c.then == Then::kDamage) DamageIndexFiles(backup, "emptied");
    if (c.then == Then::kTwice) CompressInPlace(a, "smaller a");
    AgeRecords(backup, c.age);
    const std::string imageBefore = fs::exists(a) ? ReadFileOrDie(a) : "";

    // The dry run lists and removes nothing.
    Ran ran = Recover({"-prune", "7"});
    EXPECT_EQ(ran.status, c.status) << ran.err;
    EXPECT_THAT(Table(ran.out)[0], "action\tkind\tpath\tsize\tkept\tname\twhy");
    std::vector<std::string> f = PruneFields(ran.out, kept);
    ASSERT_EQ(f.size(), 7u) << ran.out;
    EXPECT_EQ(f[0], c.action);
    EXPECT_THAT(f[6], HasSubstr(c.why));
    EXPECT_EQ(f[3], "10");
    EXPECT_TRUE(fs::exists(backup + "/" + kept));
    EXPECT_TRUE(fs::exists(backup + "/" + keptB));
    if (c.then != Then::kDamage) {
      EXPECT_EQ(f[2], a);
      EXPECT_EQ(PruneFields(ran.out, keptB)[0], "would remove");
      EXPECT_THAT(Summary(ran.out).back(), HasSubstr("give -remove"));
    }

    ran = Recover({"-prune", "7", "-remove"});
    EXPECT_EQ(ran.status, c.status) << ran.err;
    f = PruneFields(ran.out, kept);
    ASSERT_EQ(f.size(), 7u) << ran.out;
    EXPECT_EQ(f[0], c.removed ? "removed" : "kept");
    EXPECT_EQ(fs::exists(backup + "/" + kept), !c.removed);
    EXPECT_EQ(fs::exists(a) ? ReadFileOrDie(a) : "", imageBefore);
    if (c.then != Then::kDamage) {
      EXPECT_FALSE(fs::exists(backup + "/" + keptB));
      // The removed copies' records went with them; the others' stayed.
      base::Result<task::CacheIndex> index = task::ReadCacheIndex(backup);
      ASSERT_TRUE(index.has_value());
      EXPECT_THAT(index->problems, IsEmpty());
      std::vector<std::string> names;
      for (const task::KeptEntry& e : index->entries) names.push_back(e.name);
      EXPECT_EQ(names, c.removed ? std::vector<std::string>{}
                                 : std::vector<std::string>{kept});
    }
    task::StartNewRunForTesting();
  }
}

TEST_F(RecoverBinaryTest, UsageErrorsExitTwoHelpExitsZero) {
  const std::vector<std::vector<std::string>> bad = {
      {"-bogus"},
      {"-restore"},
      {"-list", "extra"},
      {},
      {"-list", "-restore", "/a"},
      {"-force", "-list"},
      {"-list=maybe"},
      {"-list", "-to", "/a"},
      {"-restore", "/a.jpg", "-to", "/b.jpg"},
      {"-restore", "0000000000000000-0000000", "-to", ""},
      {"-prune"},
      {"-prune", "x"},
      {"-prune=-1"},
      {"-remove"},
      {"-list", "-remove"},
      {"-list", "-prune", "1"},
      {"-prune", "1", "-restore", "/a"},
      {"-prune", "1", "-force"},
  };
  for (const auto& args : bad) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Ran ran = RunBinary(args);
    EXPECT_EQ(ran.status, 2);
    EXPECT_THAT(ran.err, HasSubstr("Usage of "));
    EXPECT_THAT(ran.out, IsEmpty());
  }
  EXPECT_THAT(RunBinary({"-bogus"}).err,
              StartsWith("flag provided but not defined: -bogus\n"));
  for (const char* help : {"-h", "-help", "--help"}) {
    Ran ran = RunBinary({help});
    EXPECT_EQ(ran.status, 0);
    EXPECT_THAT(ran.err, HasSubstr("-restore string"));
    EXPECT_THAT(ran.out, IsEmpty());
  }
}

}  // namespace
}  // namespace recover
