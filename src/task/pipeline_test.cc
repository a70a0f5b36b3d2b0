#include "task/pipeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include "base/log.h"
#include "img/codec_runner.h"
#include "img/codec_runner_testing.h"
#include "img/decode.h"
#include "platform/files.h"
#include "platform/path_rules.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/test_fixtures.h"
#include "platform/test_support.h"
#include "task/cache_index.h"
#include "task/cache_names.h"
#include "task/cache_store.h"
#include "task/errors.h"
#include "task/output_claims.h"
#include "task/task_image.h"
#include "testing/regex_matchers.h"
#include "testing/test_gif.h"
#include "testing/test_util.h"
#include "util/file_id.h"

namespace task {
namespace {

namespace fs = std::filesystem;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_util::ReadFileOrDie;
using testing_util::ScopedTempDir;
using testing_util::TestDataPath;
using testing_util::WriteFileOrDie;

const std::regex kUuidName(
    "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}.*");

// Names in a folder, sorted.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// No temporary file of a run remains in dir.
void ExpectNoTemporaries(const fs::path& dir) {
  for (const auto& name : Names(dir)) {
    EXPECT_FALSE(std::regex_match(name, kUuidName)) << dir / name;
    EXPECT_FALSE(name.ends_with(".out")) << dir / name;
  }
}

// A whole GIF of n bytes as far as the pipeline's checks go.
std::string Gif(size_t n) { return testing_util::WholeGifOfSize(n); }

OptionPtr Opt(std::string dir, std::string format = "", uint64_t target = 0,
              uint64_t w = 0, uint64_t h = 0) {
  auto o = std::make_shared<CompressOptions>();
  o->output_dir = std::move(dir);
  o->format = std::move(format);
  o->targetSize = target;
  o->targetWidth = w;
  o->targetHeight = h;
  return o;
}

// The file a command line writes: after "-o" or in "--output=".
// The path a program's argument names, as the service spells paths (the
// programs get them in platform::ProgramPath's form).
std::string PathOfArg(const std::string& arg) {
  auto abs = platform::AbsolutePath(arg);
  return abs ? *abs : arg;
}

std::string OutputArg(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-o" && i + 1 < args.size()) return PathOfArg(args[i + 1]);
    if (args[i].starts_with("--output=")) return PathOfArg(args[i].substr(9));
  }
  return "";
}

// Records command lines and answers with the test's function.
class FakeRunner : public img::CodecRunner {
 public:
  using Fn = std::function<img::ExecResult(const std::string&,
                                           const std::vector<std::string>&)>;
  explicit FakeRunner(Fn fn) : fn_(std::move(fn)) {
    old_ = img::SetCodecRunner(this);
  }
  ~FakeRunner() override { img::SetCodecRunner(old_); }
  img::ExecResult Run(const std::string& name,
                      const std::vector<std::string>& args) override {
    calls.push_back(name);
    return fn_(name, args);
  }
  std::vector<std::string> calls;

 private:
  Fn fn_;
  img::CodecRunner* old_;
};

img::ExecResult Ok() { return img::ExecResult{"", std::nullopt, 0}; }
img::ExecResult Failed(std::string text, int code) {
  return img::ExecResult{"", base::Error(std::move(text)), code};
}

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(pics_);
    fs::create_directories(out_);
    path_ = (pics_ / "a.gif").string();
    WriteFileOrDie(path_, original_);
  }

  TaskImagePtr Task(OptionPtr option) {
    auto t = TaskImage::NewTaskImage(path_, original_.size());
    t->SetOptionUnlessCompressed(std::move(option));
    return t;
  }
  // The files in the cache's backup folder holding exactly these bytes.
  int KeptCopies(const std::string& bytes) const {
    int n = 0;
    std::error_code ec;
    for (const auto& e :
         fs::directory_iterator(tmp_.Join("cache/backup"), ec)) {
      if (e.is_regular_file() && ReadFileOrDie(e.path().string()) == bytes) ++n;
    }
    return n;
  }

  ScopedTempDir tmp_;
  CacheStore cache_{tmp_.Join("cache")};
  fs::path pics_ = tmp_.path() / "pics";
  fs::path out_ = tmp_.path() / "out";
  std::string path_;
  const std::string original_ = Gif(100);
};

// In place: the codec reads a second name of the source (the source never
// leaves its path), writes <that name>.out, and the result replaces the
// image; the backup holds the original.
TEST_F(PipelineTest, InPlaceSuccess) {
  FakeRunner fake([&](const std::string& name,
                      const std::vector<std::string>& args) {
    EXPECT_EQ(name, "gifsicle");
    const std::string in = PathOfArg(args.back());
    EXPECT_EQ(fs::path(in).parent_path(), pics_);
    EXPECT_TRUE(std::regex_match(fs::path(in).filename().string(), kUuidName));
    EXPECT_TRUE(in.ends_with(".gif"));
    EXPECT_TRUE(fs::equivalent(in, path_));
    EXPECT_EQ(ReadFileOrDie(path_), original_);
    EXPECT_EQ(OutputArg(args), in + ".out");
    WriteFileOrDie(OutputArg(args), Gif(50));
    return Ok();
  });
  auto t = Task(Opt(""));
  ASSERT_FALSE(t->Compress(cache_));
  EXPECT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(ReadFileOrDie(path_), Gif(50));
  EXPECT_EQ(ReadFileOrDie(t->Snapshot().backupPath), original_);
  EXPECT_TRUE(t->IsCompressed());
  EXPECT_EQ(t->CompressedSize(), 50);
  EXPECT_EQ(t->OriginalImagePath(), t->Snapshot().backupPath);
  EXPECT_EQ(Names(pics_), std::vector<std::string>{"a.gif"});
  EXPECT_EQ(t->Compress(cache_), errorAlreadyCompressed());
  EXPECT_EQ(fake.calls.size(), 1u);
}

TEST_F(PipelineTest, IntoOutputFolder) {
  FakeRunner fake([&](const std::string&, const std::vector<std::string>& a) {
    EXPECT_EQ(fs::path(OutputArg(a)).parent_path(), out_);
    WriteFileOrDie(OutputArg(a), Gif(60));
    return Ok();
  });
  auto t = Task(Opt(out_.string()));
  ASSERT_FALSE(t->Compress(cache_));
  EXPECT_EQ(ReadFileOrDie((out_ / "a.gif").string()), Gif(60));
  EXPECT_EQ(ReadFileOrDie(path_), original_);
  EXPECT_EQ(KeptCopies(original_), 0);
  EXPECT_EQ(Names(pics_), std::vector<std::string>{"a.gif"});
  EXPECT_EQ(Names(out_), std::vector<std::string>{"a.gif"});
}

TEST_F(PipelineTest, WebpInPlaceDeletesSource) {
  const std::string webp = std::string("RIFF\x0c\0\0\0WEBPVP8L", 16) + "abcd";
  FakeRunner fake(
      [&](const std::string& name, const std::vector<std::string>& a) {
        EXPECT_EQ(name, "gif2webp");
        WriteFileOrDie(OutputArg(a), webp);
        return Ok();
      });
  std::vector<std::string> lines;
  base::log::SetSinkForTesting(
      [&](std::string_view line) { lines.emplace_back(line); });
  auto t = Task(Opt(pics_.string() + "/", "webp_lossless"));
  auto e = t->Compress(cache_);
  base::log::SetSinkForTesting({});
  ASSERT_FALSE(e) << e->text();
  ASSERT_EQ(lines.size(), 1u);
  // The options in their text form, where a backslash (Windows paths) is
  // written escaped.
  std::string dir = pics_.string() + "/";
  for (size_t at = 0; (at = dir.find('\\', at)) != std::string::npos; at += 2) {
    dir.insert(at, 1, '\\');
  }
  EXPECT_THAT(lines[0], HasSubstr("doCompress Option: output_dir:\"" + dir +
                                  "\" format:\"webp_lossless\" "));
  EXPECT_EQ(Names(pics_), std::vector<std::string>{"a.gif.webp"});
  EXPECT_EQ(ReadFileOrDie(t->Snapshot().backupPath), original_);
  ASSERT_FALSE(t->Restore(cache_));
  EXPECT_EQ(Names(pics_), std::vector<std::string>{"a.gif"});
  EXPECT_EQ(ReadFileOrDie(path_), original_);
}

// Every failure leaves the image as it was (never replaced: the same file),
// no temporary file, and no backup: nothing was replaced.
TEST_F(PipelineTest, FailuresLeaveImageUnchanged) {
  struct Case {
    const char* name;
    std::function<img::ExecResult(const std::vector<std::string>&)> run;
    const char* format;
    std::string error;  // a substring of the error text
    bool codecRuns = true;
    bool overPixelLimit = false;  // asks for target dimensions too large
  } cases[] = {
      {"codec fails", [](auto&) { return Failed("exit status 1|boom", 1); }, "",
       "exit status 1|boom"},
      {"codec killed", [](auto&) { return Failed("signal: killed", -1); }, "",
       "signal: killed"},
      {"output missing", [](auto&) { return Ok(); }, "",
       testing_util::NotFoundText()},
      {"output cut short",
       [](auto& a) {
         WriteFileOrDie(OutputArg(a), Gif(50).substr(0, 40));
         return Ok();
       },
       // The adapter sees it first; the pipeline's own check is the last
       // line of defence for outputs an adapter does not look at.
       "", "is not a whole GIF"},
      {"output cut right after a 0x3B byte in the image data",
       [](auto& a) {
         // Ends like a whole GIF: only the block walk sees the cut.
         std::string cut = Gif(50).substr(0, 31);
         cut.back() = ';';
         WriteFileOrDie(OutputArg(a), cut);
         return Ok();
       },
       "", "incomplete gif output"},
      {"result as large as the source",
       [&](auto& a) {
         WriteFileOrDie(OutputArg(a), Gif(100));
         return Ok();
       },
       "", "COMPRESS_LARGER"},
      {"unsupported target format", [](auto&) { return Ok(); }, "png",
       "FORMAT_NOT_SUPPORTED", false},
      {"dimensions over the pixel limit", [](auto&) { return Ok(); }, "",
       "exceed the pixel limit", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner fake([&](const std::string&, const std::vector<std::string>& a) {
      return c.run(a);
    });
    OptionPtr opt = c.overPixelLimit ? Opt("", "", 1000, 100000, 100000)
                                     : Opt("", c.format);
    auto t = Task(opt);
    const auto inode = util::StatId(path_)->ino;
    auto e = t->Compress(cache_);
    ASSERT_TRUE(e);
    EXPECT_THAT(e->text(), HasSubstr(c.error));
    EXPECT_EQ(fake.calls.size(), c.codecRuns ? 1u : 0u);
    EXPECT_EQ(ReadFileOrDie(path_), original_);
    EXPECT_EQ(util::StatId(path_)->ino, inode);
    EXPECT_FALSE(t->IsCompressed());
    EXPECT_EQ(KeptCopies(original_), 0);
    EXPECT_EQ(t->Snapshot().backupPath, "");
    EXPECT_EQ(Names(pics_), std::vector<std::string>{"a.gif"});
  }
}

// Readers of a task (the image endpoint, the worker's checks) neither wait
// for a running compression nor race with it.
TEST_F(PipelineTest, ConcurrentReadersDuringCompress) {
  std::atomic<bool> codecRunning{false}, readerDone{false};
  FakeRunner fake([&](const std::string&, const std::vector<std::string>& a) {
    codecRunning = true;
    while (!readerDone) std::this_thread::yield();
    WriteFileOrDie(OutputArg(a), Gif(50));
    return Ok();
  });
  auto t = Task(Opt(""));
  std::thread reader([&] {
    while (!codecRunning) std::this_thread::yield();
    // The compression is now held up inside the codec until these reads end.
    EXPECT_FALSE(t->IsCompressed());
    // The backup holds the whole original from before the codec started;
    // the image's path may become the result at any instant.
    EXPECT_EQ(t->OriginalImagePath(), t->Snapshot().backupPath);
    EXPECT_EQ(ReadFileOrDie(t->OriginalImagePath()), original_);
    EXPECT_EQ(t->CompressedImagePath(), "");
    EXPECT_EQ(t->Option()->output_dir, "");
    readerDone = true;
    while (!t->IsCompressed()) std::this_thread::yield();
    EXPECT_EQ(t->CompressedSize(), 50);
    EXPECT_EQ(t->OriginalImagePath(), t->Snapshot().backupPath);
  });
  EXPECT_FALSE(t->Compress(cache_));
  reader.join();
}

// Previews never wait for a compression: while one runs, its own task's
// thumbnail is made from the original and another task's at once; after an
// in-place run the thumbnail still shows the original (made from the
// backup).
TEST_F(PipelineTest, ConcurrentThumbnailsDuringCompress) {
  const std::string still =
      testing_util::TestDataPath("codecs/small_50x50.gif");
  const std::string a = (pics_ / "t.gif").string();
  const std::string b = (pics_ / "u.gif").string();
  fs::copy_file(still, a);
  fs::copy_file(still, b);
  std::atomic<bool> codecRunning{false}, release{false};
  FakeRunner fake(
      [&](const std::string&, const std::vector<std::string>& args) {
        codecRunning = true;
        while (!release) std::this_thread::yield();
        WriteFileOrDie(OutputArg(args), Gif(50));
        return Ok();
      });
  auto ta = TaskImage::NewTaskImage(a, fs::file_size(a));
  ta->SetOptionUnlessCompressed(Opt(""));
  auto tb = TaskImage::NewTaskImage(b, fs::file_size(b));
  std::thread run([&] { EXPECT_FALSE(ta->Compress(cache_)); });
  while (!codecRunning) std::this_thread::yield();

  // The compression is held inside the codec until these are answered.
  auto thumbB = tb->ThumbnailImagePath(cache_);
  ASSERT_TRUE(thumbB) << thumbB.error().text();
  auto thumbA = ta->ThumbnailImagePath(cache_);
  ASSERT_TRUE(thumbA) << thumbA.error().text();
  EXPECT_EQ(ReadFileOrDie(*thumbA), ReadFileOrDie(*thumbB));
  release = true;
  run.join();
  ASSERT_TRUE(ta->IsCompressed());

  // A task compressed in place before its first preview.
  const std::string c = (pics_ / "v.gif").string();
  fs::copy_file(still, c);
  auto tc = TaskImage::NewTaskImage(c, fs::file_size(c));
  tc->SetOptionUnlessCompressed(Opt(""));
  ASSERT_FALSE(tc->Compress(cache_));
  EXPECT_EQ(ReadFileOrDie(c), Gif(50));
  auto thumbC = tc->ThumbnailImagePath(cache_);
  ASSERT_TRUE(thumbC) << thumbC.error().text();
  EXPECT_EQ(ReadFileOrDie(*thumbC), ReadFileOrDie(*thumbB));
  EXPECT_EQ(tc->OriginalImagePath(), tc->Snapshot().backupPath);

  // A removed task makes no thumbnail file.
  const auto thumbs = Names(tmp_.path() / "cache/thumbnail");
  tb->DropCacheFiles(cache_);
  EXPECT_FALSE(fs::exists(*thumbB));
  EXPECT_FALSE(tb->ThumbnailImagePath(cache_));
  auto after = Names(tmp_.path() / "cache/thumbnail");
  EXPECT_EQ(after.size() + 1, thumbs.size());
}

// Many requests for one task's thumbnail make one file; compressions,
// restores and a removal racing the requests leave no torn or orphaned
// thumbnail, and every answer is a whole picture or a clean failure.
TEST_F(PipelineTest, ConcurrentThumbnailRequestsRacingRestoreAndRemove) {
  const std::string still =
      testing_util::TestDataPath("codecs/small_50x50.gif");
  FakeRunner fake([&](const std::string&, const std::vector<std::string>& a) {
    WriteFileOrDie(OutputArg(a), Gif(50));
    return Ok();
  });
  const fs::path thumbDir = tmp_.path() / "cache/thumbnail";
  auto pngs = [&] {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(thumbDir, ec)) {
      n += e.path().extension() == ".png";
    }
    return n;
  };
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string p =
        (pics_ / ("r" + std::to_string(round) + ".gif")).string();
    fs::copy_file(still, p);
    auto t = TaskImage::NewTaskImage(p, fs::file_size(p));
    t->SetOptionUnlessCompressed(Opt(""));
    const int before = pngs();
    std::atomic<bool> stop{false};
    std::thread churn([&] {
      while (!stop) {
        (void)t->Compress(cache_);
        (void)t->Restore(cache_);
      }
    });
    std::vector<std::thread> readers;
    std::vector<std::string> answers(8);
    for (int i = 0; i < 8; ++i) {
      readers.emplace_back([&, i] {
        auto r = t->ThumbnailImagePath(cache_);
        if (r) answers[i] = ReadFileOrDie(*r).substr(1, 3);
      });
    }
    for (auto& r : readers) r.join();
    stop = true;
    churn.join();
    for (const std::string& a : answers) {
      if (!a.empty()) EXPECT_EQ(a, "PNG");
    }
    EXPECT_LE(pngs(), before + 1);  // one file, however many asked
    t->DropCacheFiles(cache_);
    EXPECT_EQ(pngs(), before);
    EXPECT_FALSE(t->ThumbnailImagePath(cache_));
    EXPECT_EQ(pngs(), before);
    EXPECT_EQ(ReadFileOrDie(p), ReadFileOrDie(still));
  }
}

TEST_F(PipelineTest, ZeroByteInPathIsRefused) {
  FakeRunner fake([](auto&, auto&) { return Ok(); });
  std::string bad = path_ + std::string("\0x", 2);
  auto r = CompressSync(cache_, bad, nullptr);
  ASSERT_TRUE(r.e);
  EXPECT_THAT(r.e->text(), HasSubstr("zero byte"));
  auto opt = Opt(out_.string() + std::string("\0/x", 3));
  EXPECT_TRUE(doCompress("gif", "", path_, out_.string() + std::string("\0", 1),
                         opt.get()));
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_EQ(Names(pics_), std::vector<std::string>{"a.gif"});
}

TEST_F(PipelineTest, CompressSyncIntoFolderAndInPlace) {
  FakeRunner fake([&](const std::string&, const std::vector<std::string>& a) {
    WriteFileOrDie(OutputArg(a), Gif(70));
    return Ok();
  });
  auto r = CompressSync(cache_, path_, Opt(out_.string(), "webp_lossy").get());
  ASSERT_FALSE(r.e) << r.e->text();
  EXPECT_EQ(r.compressedSize, 70);
  EXPECT_EQ(r.outputPath, (out_ / "a.gif").string());
  EXPECT_EQ(r.format, "gif");
  EXPECT_EQ(ReadFileOrDie(path_), original_);

  r = CompressSync(cache_, tmp_.Join("pics/missing.gif"), nullptr);
  ASSERT_TRUE(r.e);
  EXPECT_EQ(r.format, "");
  WriteFileOrDie(tmp_.Join("pics/t.txt"), "plain text");
  r = CompressSync(cache_, tmp_.Join("pics/t.txt"), nullptr);
  EXPECT_EQ(r.e, errorFormatNotSupported());
  EXPECT_EQ(r.outputPath, "");
  fs::remove(tmp_.path() / "pics" / "t.txt");

  // The image's own folder through a symbolic link: the image itself.
  if (auto e = platform::MakeSymbolicLink(tmp_.Join("pics"), tmp_.Join("link"),
                                          /*folder=*/true)) {
    GTEST_SKIP() << "cannot make a symbolic link here: " << e->text;
  }
  r = CompressSync(cache_, path_, Opt(tmp_.Join("link")).get());
  ASSERT_FALSE(r.e) << r.e->text();
  EXPECT_EQ(r.outputPath, path_);
  EXPECT_EQ(ReadFileOrDie(path_), Gif(70));
  EXPECT_EQ(Names(pics_), std::vector<std::string>{"a.gif"});
  // The image it replaced is kept in the cache.
  EXPECT_EQ(KeptCopies(original_), 1);
}

// A result never replaces a file unkept: a photo already at the output path
// is kept and comes back, with its permission bits, on Restore.
TEST_F(PipelineTest, ReplacedFileIsKeptAndPutBack) {
  FakeRunner fake([&](const std::string&, const std::vector<std::string>& a) {
    WriteFileOrDie(OutputArg(a), Gif(60));
    return Ok();
  });
  const std::string theirs = (out_ / "a.gif").string();
  WriteFileOrDie(theirs, "an unrelated photo");
  fs::permissions(theirs, fs::perms::owner_read | fs::perms::group_read);
  auto t = Task(Opt(out_.string()));
  ASSERT_FALSE(t->Compress(cache_));
  EXPECT_EQ(ReadFileOrDie(theirs), Gif(60));
  EXPECT_EQ(KeptCopies("an unrelated photo"), 1);
  ASSERT_FALSE(t->Restore(cache_));
  EXPECT_EQ(ReadFileOrDie(theirs), "an unrelated photo");
  EXPECT_EQ(fs::status(theirs).permissions() & fs::perms::all,
            testing_util::StoredPermissions(fs::perms::owner_read |
                                            fs::perms::group_read));
  EXPECT_EQ(KeptCopies("an unrelated photo"), 0);
  EXPECT_EQ(Names(out_), std::vector<std::string>{"a.gif"});
}

// Repeated CompressSync over one output keeps only what was not the
// service's own: the file there before the first call, and a result another
// program changed. Its own results, in this run or recorded by an ended one,
// are replaced unkept, and the index keeps naming the file there as placed
// for the one kept copy, so that its put-back is not refused.
TEST_F(PipelineTest, RepeatedCompressSyncKeepsOnlyOthersFiles) {
  FakeRunner fake([&](const std::string&, const std::vector<std::string>& a) {
    WriteFileOrDie(OutputArg(a), Gif(70));
    return Ok();
  });
  struct Case {
    const char* name;
    bool inPlace;
    const char* theirs;  // at the output path before the first call
    bool newRunEachCall;
    bool editedMidway;  // another program rewrites the result once
  };
  const Case cases[] = {
      {"free output path", false, nullptr, false, false},
      {"somebody's file there", false, "their photo", false, false},
      {"in place", true, nullptr, false, false},
      {"free output path, a run per call", false, nullptr, true, false},
      {"somebody's file, a run per call", false, "their photo", true, false},
      {"in place, a run per call", true, nullptr, true, false},
      {"result edited by another program", false, "their photo", false, true},
      {"edited, a run per call", false, nullptr, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The run's index is closed first: under Wine a removal of a folder
    // with an open file in it never returns.
    StartNewRunForTesting();
    ForgetSyncPlacementsForTesting();
    fs::remove_all(tmp_.path() / "cache");
    fs::remove_all(out_);
    fs::create_directories(out_);
    WriteFileOrDie(path_, original_);
    const std::string output = c.inPlace ? path_ : (out_ / "a.gif").string();
    if (c.theirs) WriteFileOrDie(output, c.theirs);
    const bool wasThere = c.theirs || c.inPlace;
    const std::string before = wasThere ? ReadFileOrDie(output) : "";
    for (int i = 0; i < 20; ++i) {
      if (c.newRunEachCall) {
        StartNewRunForTesting();
        ForgetSyncPlacementsForTesting();
      }
      if (c.editedMidway && i == 10) WriteFileOrDie(output, "edited");
      auto r = CompressSync(
          cache_, path_, Opt(c.inPlace ? pics_.string() : out_.string()).get());
      ASSERT_FALSE(r.e) << i << ": " << r.e->text();
      EXPECT_EQ(ReadFileOrDie(output), Gif(70));
    }
    base::Result<CacheIndex> index = ReadCacheIndex(cache_.BackupFolder());
    ASSERT_TRUE(index);
    std::vector<const KeptEntry*> held;
    for (const KeptEntry& e : index->entries) {
      if (!e.dropped && fs::exists(fs::path(cache_.BackupFolder()) / e.name)) {
        held.push_back(&e);
      }
    }
    // A result at a free path with no later record of it in a new run: the
    // first result of a run is not provably ours, so it is kept once.
    const int ownUnproved = !wasThere && c.newRunEachCall ? 1 : 0;
    ASSERT_EQ(held.size(),
              (wasThere ? 1u : 0u) + ownUnproved + (c.editedMidway ? 1u : 0u));
    if (wasThere) EXPECT_EQ(KeptCopies(before), 1);
    if (c.editedMidway) EXPECT_EQ(KeptCopies("edited"), 1);
    // The newest kept copy's latest placed record names the file there, so
    // its put-back is not refused; the copies go back newest first.
    if (held.empty()) continue;
    auto now = util::StatId(output);
    ASSERT_TRUE(now);
    EXPECT_TRUE(held.back()->placed.Unchanged(*now));
    StartNewRunForTesting();
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
      ASSERT_FALSE(cache_.PutBackKept(
          (fs::path(cache_.BackupFolder()) / (*it)->name).string(), output));
    }
    EXPECT_EQ(ReadFileOrDie(output), wasThere ? before : Gif(70));
  }
}

// Two tasks never share an output path, and a result never lands on another
// registered image.
TEST_F(PipelineTest, ClaimsKeepTasksApart) {
  FakeRunner fake([&](const std::string&, const std::vector<std::string>& a) {
    WriteFileOrDie(OutputArg(a), Gif(60));
    return Ok();
  });
  OutputClaims claims;
  fs::create_directories(tmp_.path() / "p2");
  const std::string other = tmp_.Join("p2/a.gif");
  WriteFileOrDie(other, Gif(90));
  auto first = Task(Opt(out_.string()));
  auto second = TaskImage::NewTaskImage(other, 90);
  second->SetOptionUnlessCompressed(Opt(out_.string()));
  first->SetCanonicalPath(*util::CanonicalPath(path_));
  second->SetCanonicalPath(*util::CanonicalPath(other));
  ASSERT_TRUE(claims.AddSource(first.get()));
  ASSERT_TRUE(claims.AddSource(second.get()));

  ASSERT_FALSE(first->Compress(cache_, &claims));
  EXPECT_EQ(second->Compress(cache_, &claims), ErrorOutputPathTaken());
  EXPECT_EQ(ReadFileOrDie((out_ / "a.gif").string()), Gif(60));
  // Once the first is restored the path is free again.
  ASSERT_FALSE(first->Restore(cache_, &claims));
  EXPECT_FALSE(fs::exists(out_ / "a.gif"));
  ASSERT_FALSE(second->Compress(cache_, &claims));
  ASSERT_FALSE(second->Restore(cache_, &claims));

  // Into the other image's folder: its image is never the output.
  first->SetOptionUnlessCompressed(Opt(tmp_.Join("p2")));
  EXPECT_EQ(first->Compress(cache_, &claims), ErrorOutputIsSource());
  EXPECT_EQ(ReadFileOrDie(other), Gif(90));
  EXPECT_EQ(ReadFileOrDie(path_), original_);
}

// Where the file system ignores letter case, x/Photo.gif and y/PHOTO.gif
// compressed into one folder would be one file there: the second is refused
// and the first's result stays (its restore, and the second afterwards,
// work as usual). Exact names stay apart under either rule.
TEST_F(PipelineTest, ClaimsByNameRuleKeepCaseTwinsApart) {
  FakeRunner fake([&](const std::string&, const std::vector<std::string>& a) {
    WriteFileOrDie(OutputArg(a), Gif(60));
    return Ok();
  });
  struct Rule {
    platform::NameCase rule;
    bool twinsCollide;
  };
  for (const Rule r : {Rule{platform::NameCase::kIgnoreCase, true},
                       Rule{platform::NameCase::kExact, false}}) {
    SCOPED_TRACE(r.twinsCollide ? "ignoring case" : "exact");
    OutputClaims claims(r.rule);
    const fs::path out = tmp_.path() / (r.twinsCollide ? "o1" : "o2");
    fs::create_directories(tmp_.path() / "x");
    fs::create_directories(tmp_.path() / "y");
    fs::create_directories(out);
    const std::string px = tmp_.Join("x/Photo.gif");
    const std::string py = tmp_.Join("y/PHOTO.gif");
    WriteFileOrDie(px, Gif(90));
    WriteFileOrDie(py, Gif(91));
    auto first = TaskImage::NewTaskImage(px, 90);
    auto second = TaskImage::NewTaskImage(py, 91);
    for (auto* t : {first.get(), second.get()}) {
      t->SetOptionUnlessCompressed(Opt(out.string()));
      t->SetCanonicalPath(*util::CanonicalPath(t->Path));
      ASSERT_TRUE(claims.AddSource(t));
    }
    ASSERT_FALSE(first->Compress(cache_, &claims));
    if (!r.twinsCollide) {
      // Where the file system itself ignores case (Windows), the second's
      // output path takes the stored spelling of the first's result and is
      // refused under either rule.
      base::MaybeError e = second->Compress(cache_, &claims);
      if (platform::kIsWindows) {
        EXPECT_EQ(e, ErrorOutputPathTaken());
      } else {
        EXPECT_FALSE(e);
      }
      continue;
    }
    EXPECT_EQ(second->Compress(cache_, &claims), ErrorOutputPathTaken());
    EXPECT_FALSE(second->IsCompressed());
    EXPECT_EQ(Names(out), std::vector<std::string>{"Photo.gif"});
    EXPECT_EQ(ReadFileOrDie(py), Gif(91));
    ASSERT_FALSE(first->Restore(cache_, &claims));
    EXPECT_FALSE(fs::exists(out / "Photo.gif"));
    ASSERT_FALSE(second->Compress(cache_, &claims));
    EXPECT_EQ(Names(out), std::vector<std::string>{"PHOTO.gif"});
    ASSERT_FALSE(second->Restore(cache_, &claims));
  }
}

// Two service processes on one cache folder: while the first holds the
// image (its backup is what its Restore puts back), the second refuses to
// compress it, keeping nothing of its own; once the first has put it back
// the second may.
TEST_F(PipelineTest, ImageHeldByAnotherServiceIsRefusedUntilPutBack) {
  FakeRunner fake([&](const std::string&, const std::vector<std::string>& a) {
    WriteFileOrDie(OutputArg(a), Gif(60));
    return Ok();
  });
  auto first = Task(Opt(""));
  ASSERT_FALSE(first->Compress(cache_));
  const std::string run = fs::path(first->Snapshot().backupPath)
                              .filename()
                              .string()
                              .substr(0, kRunIdLength);
  // The first run goes on in "another process": the test holds its marker.
  StartNewRunForTesting();
  auto marker = platform::File::OpenForUpdate(
      (fs::path(cache_.ThumbnailFolder()) / RunMarkerName(run)).string());
  ASSERT_TRUE(marker);
  ASSERT_FALSE(marker->TryLock());

  for (const char* dir : {"", "out"}) {
    SCOPED_TRACE(dir);
    auto second = Task(Opt(*dir ? out_.string() : ""));
    EXPECT_EQ(second->Compress(cache_), ErrorHeldByOtherService());
    EXPECT_FALSE(second->IsCompressed());
    EXPECT_EQ(ReadFileOrDie(path_), Gif(60));
    EXPECT_EQ(KeptCopies(Gif(60)), 0);
    EXPECT_EQ(KeptCopies(original_), 1);
    EXPECT_FALSE(fs::exists(out_ / "a.gif"));
  }
  ASSERT_FALSE(first->Restore(cache_));
  EXPECT_EQ(ReadFileOrDie(path_), original_);
  auto second = Task(Opt(""));
  ASSERT_FALSE(second->Compress(cache_));
  ASSERT_FALSE(second->Restore(cache_));
  EXPECT_EQ(ReadFileOrDie(path_), original_);
}

// Restore acts on what the run recorded: an output folder that was a link
// to the image's own folder made the run in place, and removing the link
// afterwards does not change how it is undone.
TEST_F(PipelineTest, RestoreByRecordAfterOutputLinkRemoved) {
  FakeRunner fake([&](const std::string&, const std::vector<std::string>& a) {
    WriteFileOrDie(OutputArg(a), Gif(60));
    return Ok();
  });
  if (auto e = platform::MakeSymbolicLink(tmp_.Join("pics"), tmp_.Join("link"),
                                          /*folder=*/true)) {
    GTEST_SKIP() << "cannot make a symbolic link here: " << e->text;
  }
  auto t = Task(Opt(tmp_.Join("link")));
  ASSERT_FALSE(t->Compress(cache_));
  EXPECT_EQ(ReadFileOrDie(path_), Gif(60));
  EXPECT_EQ(ReadFileOrDie(t->Snapshot().backupPath), original_);
  fs::remove(tmp_.path() / "link");
  ASSERT_FALSE(t->Restore(cache_));
  EXPECT_EQ(ReadFileOrDie(path_), original_);
  EXPECT_EQ(KeptCopies(original_), 0);
}

// A result takes the image's permission bits; Restore gives the original's
// bits and modification time back.
TEST_F(PipelineTest, PermissionBitsAndDateKept) {
  FakeRunner fake([&](const std::string&, const std::vector<std::string>& a) {
    WriteFileOrDie(OutputArg(a), Gif(60));
    return Ok();
  });
  fs::permissions(path_, fs::perms::owner_read);
  const auto mtime = fs::last_write_time(path_) - std::chrono::hours(24 * 400);
  fs::last_write_time(path_, mtime);
  auto t = Task(Opt(""));
  ASSERT_FALSE(t->Compress(cache_));
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
            testing_util::StoredPermissions(fs::perms::owner_read));
  ASSERT_FALSE(t->Restore(cache_));
  EXPECT_EQ(ReadFileOrDie(path_), original_);
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
            testing_util::StoredPermissions(fs::perms::owner_read));
  EXPECT_EQ(fs::last_write_time(path_), mtime);
}

// Output folders that cannot serve are named plainly, and nothing is made.
TEST_F(PipelineTest, OutputFolderErrors) {
  FakeRunner fake([](auto&, auto&) { return Ok(); });
  struct Case {
    std::string outputDir;
    std::string error;
  } cases[] = {
      {tmp_.Join("missing"),
       "output folder " + tmp_.Join("missing") + " does not exist"},
      {path_, "output folder " + path_ + " is not a folder"},
      {tmp_.Join("cache/backup"), "inside the cache folder"},
  };
  fs::create_directories(tmp_.path() / "cache/backup");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outputDir);
    auto t = Task(Opt(c.outputDir));
    auto e = t->Compress(cache_);
    ASSERT_TRUE(e);
    EXPECT_THAT(e->text(), HasSubstr(c.error));
    auto r = CompressSync(cache_, path_, Opt(c.outputDir).get());
    ASSERT_TRUE(r.e);
    EXPECT_THAT(r.e->text(), HasSubstr(c.error));
  }
  // A source inside the cache folder.
  WriteFileOrDie(tmp_.Join("cache/backup/b.gif"), original_);
  auto r = CompressSync(cache_, tmp_.Join("cache/backup/b.gif"),
                        Opt(out_.string()).get());
  ASSERT_TRUE(r.e);
  EXPECT_THAT(r.e->text(), HasSubstr("inside the cache folder"));
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_EQ(Names(pics_), std::vector<std::string>{"a.gif"});
  EXPECT_TRUE(Names(out_).empty());
}

TEST_F(PipelineTest, SourceVanishingBeforeTheRun) {
  FakeRunner fake([](auto&, auto&) { return Ok(); });
  auto t = Task(Opt(""));
  fs::remove(path_);
  auto e = t->Compress(cache_);
  ASSERT_TRUE(e);
  EXPECT_THAT(e->text(), HasSubstr(path_));
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_TRUE(Names(pics_).empty());
  // Between detection and the run, the temporary link cannot be made.
  EXPECT_EQ(doCompress("gif", "", path_, path_, nullptr),
            errorRenameFilename());
}

// The source disappearing from its path while the codec runs: its
// temporary name is then its only name and goes back, never deleted.
TEST_F(PipelineTest, SourceRemovedDuringRunIsPutBack) {
  FakeRunner fake([&](const std::string&, const std::vector<std::string>&) {
    fs::remove(path_);
    return Failed("exit status 1", 1);
  });
  EXPECT_TRUE(doCompress("gif", "", path_, path_, nullptr));
  EXPECT_EQ(ReadFileOrDie(path_), original_);
  EXPECT_EQ(Names(pics_), std::vector<std::string>{"a.gif"});
}

// Another program changes the image or the output path while the codec
// runs: the result goes nowhere, what that program left stays as it left
// it, the task is not compressed and no copy made for the run is left.
TEST_F(PipelineTest, WorldChangesDuringRunAreKept) {
  const std::string theirs = Gif(70);
  const std::string outPath = (out_ / "a.gif").string();
  const TaskImage* running = nullptr;  // the task whose run the case is in
  struct Case {
    const char* name;
    OptionPtr opt;
    bool outputTaken;  // out/a.gif holds an unrelated file from the start
    std::function<void()> act;  // what the other program does meanwhile
    const base::Error& error;
    std::string atPath;    // the image's path afterwards ("" none)
    std::string atOutput;  // out/a.gif afterwards ("" none)
  } cases[] = {
      {"in place, saved over by a rename", Opt(""), false,
       [&] {
         WriteFileOrDie(tmp_.Join("saved.gif"), theirs);
         // Windows refuses to replace a file that is open, as the image is
         // while its backup is copied beside the codec. A program saving
         // there meets that refusal and saves again once the file is free:
         // once the backup is made, which Snapshot waits for.
         std::error_code refused;
         fs::rename(tmp_.Join("saved.gif"), path_, refused);
         if (refused) {
           EXPECT_TRUE(refused == std::errc::permission_denied)
               << refused.message();
           running->Snapshot();
           fs::rename(tmp_.Join("saved.gif"), path_);
         }
       },
       ErrorSourceChanged(), theirs, ""},
      {"in place, rewritten", Opt(""), false,
       [&] { WriteFileOrDie(path_, theirs); }, ErrorSourceChanged(), theirs,
       ""},
      // Its temporary name was its only name: it goes back, uncompressed.
      {"in place, deleted", Opt(""), false, [&] { fs::remove(path_); },
       ErrorSourceGone(), original_, ""},
      {"WebP in place, saved over", Opt("", "webp_lossless"), false,
       [&] { WriteFileOrDie(path_, theirs); }, ErrorSourceChanged(), theirs,
       ""},
      {"into a folder, the image saved over", Opt(out_.string()), false,
       [&] { WriteFileOrDie(path_, theirs); }, ErrorSourceChanged(), theirs,
       ""},
      {"into a folder, a file written at the free output path",
       Opt(out_.string()), false, [&] { WriteFileOrDie(outPath, theirs); },
       ErrorOutputPathAppeared(), original_, theirs},
      {"into a folder, the file at the output path rewritten",
       Opt(out_.string()), true, [&] { WriteFileOrDie(outPath, theirs); },
       ErrorOutputPathChanged(), original_, theirs},
      {"into a folder, the file at the output path deleted", Opt(out_.string()),
       true, [&] { fs::remove(outPath); }, ErrorOutputPathChanged(), original_,
       ""},
  };
  const std::string webp = std::string("RIFF\x0c\0\0\0WEBPVP8L", 16) + "abcd";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out_);
    fs::create_directories(out_);
    WriteFileOrDie(path_, original_);
    if (c.outputTaken) WriteFileOrDie(outPath, Gif(80));
    FakeRunner fake(
        [&](const std::string& name, const std::vector<std::string>& a) {
          c.act();
          WriteFileOrDie(OutputArg(a), name == "gif2webp" ? webp : Gif(50));
          return Ok();
        });
    auto t = Task(c.opt);
    running = t.get();
    auto e = t->Compress(cache_);
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, c.error) << e->text();
    if (c.atPath.empty()) {
      EXPECT_FALSE(fs::exists(path_));
    } else {
      EXPECT_EQ(ReadFileOrDie(path_), c.atPath);
    }
    if (c.atOutput.empty()) {
      EXPECT_FALSE(fs::exists(outPath));
    } else {
      EXPECT_EQ(ReadFileOrDie(outPath), c.atOutput);
    }
    EXPECT_FALSE(t->IsCompressed());
    EXPECT_EQ(t->Snapshot().backupPath, "");
    EXPECT_EQ(KeptCopies(original_), 0);
    EXPECT_EQ(KeptCopies(Gif(80)), 0);
    EXPECT_FALSE(fs::exists(path_ + ".webp"));
    ExpectNoTemporaries(pics_);
    ExpectNoTemporaries(out_);
    EXPECT_EQ(t->Restore(cache_), errorNotCompressed());
  }
}

// The image replaced by a smaller version after it was registered: the
// result is compared with the file the run reads, not with the size seen
// when the task was made.
TEST_F(PipelineTest, SizeLimitIsTheFileTheRunReads) {
  auto t = Task(Opt(""));  // registered at 100 bytes
  const std::string smaller = Gif(40);
  WriteFileOrDie(path_, smaller);
  FakeRunner fake([&](const std::string&, const std::vector<std::string>& a) {
    WriteFileOrDie(OutputArg(a), Gif(60));  // smaller than 100, not than 40
    return Ok();
  });
  auto e = t->Compress(cache_);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, ErrorCompressLarger());
  EXPECT_EQ(ReadFileOrDie(path_), smaller);
  EXPECT_FALSE(t->IsCompressed());
  EXPECT_EQ(KeptCopies(smaller), 0);
  ExpectNoTemporaries(pics_);
}

// --- The stand-in programs of testdata/codecs/fake_bin. ---

class StandInTest : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    if (!platform::test_support::RunsShellScripts()) {
      GTEST_SKIP() << "the stand-in codec programs are shell scripts";
    }
    tools_.emplace(bin_.path().string());
  }
  void TearDown() override {
    platform::test_support::SetEnvironmentVariable("FAKE_GIFSICLE_COPY",
                                                   std::nullopt);
    PipelineTest::TearDown();
  }
  void Install(const std::string& stand_in, const std::string& as) {
    fs::copy_file(TestDataPath("codecs/fake_bin/" + stand_in), bin_.path() / as,
                  fs::copy_options::overwrite_existing);
  }
  ScopedTempDir bin_;
  std::optional<img::ScopedToolFolder> tools_;
};

TEST_F(StandInTest, SuccessAndKilledProgram) {
  Install("fake_codec", "gifsicle");
  WriteFileOrDie(tmp_.Join("result.gif"), Gif(40));
  platform::test_support::SetEnvironmentVariable("FAKE_GIFSICLE_COPY",
                                                 tmp_.Join("result.gif"));
  auto r = CompressSync(cache_, path_, Opt(out_.string()).get());
  ASSERT_FALSE(r.e) << r.e->text();
  EXPECT_EQ(ReadFileOrDie((out_ / "a.gif").string()), Gif(40));
  // The program got absolute paths.
  std::string args = ReadFileOrDie(bin_.Join("gifsicle.args"));
  EXPECT_THAT(args, HasSubstr("\n-o\n" + out_.string() + "/"));
  EXPECT_THAT(args, HasSubstr("\n" + pics_.string() + "/"));

  Install("kill_self", "gifsicle");
  auto t = Task(Opt(""));
  auto e = t->Compress(cache_);
  ASSERT_TRUE(e);
  EXPECT_THAT(e->text(), HasSubstr("signal"));
  EXPECT_EQ(ReadFileOrDie(path_), original_);
  EXPECT_EQ(Names(pics_), std::vector<std::string>{"a.gif"});
}

// --- The real programs of the tool folder. ---

class RealProgramsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"cjpeg-mod", "pngquant-mod", "advpng", "advdef",
                          "gifsicle", "cwebp", "gif2webp"}) {
      if (!fs::exists(fs::path(TOOL_BIN_DIR) /
                      (p + std::string(platform::ExecutableSuffix())))) {
        GTEST_SKIP() << "codec program " << p << " not built";
      }
    }
    tools_.emplace(TOOL_BIN_DIR);
    fs::create_directories(pics_);
    fs::create_directories(out_);
  }

  std::string Put(const std::string& fixture, const std::string& as) {
    std::string p = platform::JoinPath(pics_.string(), as);
    fs::copy_file(platform::ToFsPath(TestDataPath("pipeline/" + fixture)),
                  platform::ToFsPath(p), fs::copy_options::overwrite_existing);
    return p;
  }

  ScopedTempDir tmp_;
  CacheStore cache_{tmp_.Join("cache")};
  std::optional<img::ScopedToolFolder> tools_;
  fs::path pics_ = tmp_.path() / "pics";
  fs::path out_ = tmp_.path() / "out";
};

// Every mode on each format. Outcomes measured with the Debian programs and
// mozjpeg: lossless WebP of the small photo is larger than its JPEG.
TEST_F(RealProgramsTest, EveryModeOnEveryFormat) {
  struct Case {
    const char* fixture;
    bool intoFolder;
    const char* format;
    bool larger;
  } cases[] = {
      {"photo.jpg", false, "", false},
      {"photo.jpg", true, "", false},
      {"photo.jpg", false, "webp_lossy", false},
      {"photo.jpg", true, "webp_lossless", true},
      {"photo.jpg", false, "webp_lossless", true},
      {"palette.png", false, "", false},
      {"palette.png", true, "webp_lossless", false},
      {"still.gif", false, "", false},
      {"still.gif", true, "", false},
      {"still.gif", false, "webp_lossy", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + (c.intoFolder ? " folder " : " ") +
                 c.format);
    std::string path = Put(c.fixture, c.fixture);
    std::string original = ReadFileOrDie(path);
    auto t = TaskImage::NewTaskImage(path, original.size());
    t->SetOptionUnlessCompressed(
        Opt(c.intoFolder ? out_.string() : "", c.format));
    const bool webp = std::string(c.format).starts_with("webp");
    const std::string output =
        (c.intoFolder ? (out_ / fs::path(path).filename()).string() : path) +
        (webp ? ".webp" : "");
    auto e = t->Compress(cache_);
    if (c.larger) {
      EXPECT_EQ(e, ErrorCompressLarger());
      EXPECT_EQ(ReadFileOrDie(path), original);
      EXPECT_FALSE(t->IsCompressed());
      // Refused before it was placed: the output path never saw it.
      EXPECT_FALSE(fs::exists(output));
    } else {
      ASSERT_FALSE(e) << e->text();
      EXPECT_TRUE(t->IsCompressed());
      std::string result = ReadFileOrDie(output);
      EXPECT_EQ(static_cast<int64_t>(result.size()), t->CompressedSize());
      EXPECT_LT(result.size(), original.size());
      if (webp) {
        EXPECT_EQ(result.substr(8, 4), "WEBP");
      } else {
        EXPECT_TRUE(img::DecodeImageBytes(result)) << output;
      }
      if (c.intoFolder) {
        EXPECT_EQ(ReadFileOrDie(path), original);
      } else {
        EXPECT_EQ(ReadFileOrDie(t->OriginalImagePath()), original);
        EXPECT_EQ(fs::exists(path), !webp);
      }
      ASSERT_FALSE(t->Restore(cache_));
      EXPECT_EQ(ReadFileOrDie(path), original);
      EXPECT_FALSE(fs::exists(output) && output != path);
    }
    ExpectNoTemporaries(pics_);
    ExpectNoTemporaries(out_);
    fs::remove_all(out_);
    fs::create_directories(out_);
  }
}

TEST_F(RealProgramsTest, CompressSyncInPlaceAndIntoFolder) {
  for (const char* f : {"photo.jpg", "palette.png", "still.gif"}) {
    SCOPED_TRACE(f);
    std::string path = Put(f, f);
    std::string original = ReadFileOrDie(path);
    auto r = CompressSync(cache_, path, Opt(out_.string()).get());
    ASSERT_FALSE(r.e) << r.e->text();
    EXPECT_EQ(r.outputPath, (out_ / f).string());
    EXPECT_EQ(ReadFileOrDie(path), original);
    r = CompressSync(cache_, path, Opt(pics_.string() + "/.").get());
    ASSERT_FALSE(r.e) << r.e->text();
    EXPECT_EQ(r.outputPath, path);
    EXPECT_EQ(r.compressedSize, static_cast<int64_t>(fs::file_size(path)));
    EXPECT_TRUE(img::openImage(path));
    EXPECT_EQ(r.format, fs::path(f).extension().string().substr(1));
  }
  ExpectNoTemporaries(pics_);
  ExpectNoTemporaries(out_);
}

// Bad input: a clear error, and the file stays as it was.
TEST_F(RealProgramsTest, BadInput) {
  std::string jpeg = ReadFileOrDie(TestDataPath("pipeline/photo.jpg"));
  std::string longDir = (pics_ / std::string(200, 'd')).string();
  fs::create_directories(longDir);
  // The system's words, as the decoders put them: first letter in lower case.
  std::string notFound = testing_util::NotFoundText();
  notFound[0] = static_cast<char>(std::tolower(notFound[0]));
  struct Case {
    const char* name;
    std::string path;
    std::string content;  // "" with dir: a folder
    bool dir = false;
    std::string error;
    bool missing = false;  // nothing is written at path
  } cases[] = {
      {"missing file", (pics_ / "missing.jpg").string(), "", false, notFound,
       true},
      {"folder", (pics_ / "folder.jpg").string(), "", true, ""},
      {"not an image", (pics_ / "text.jpg").string(), "just some text", false,
       "FORMAT_NOT_SUPPORTED"},
      {"zero bytes", (pics_ / "empty.png").string(), "", false,
       "FORMAT_NOT_SUPPORTED"},
      {"damaged jpeg", (pics_ / "cut.jpg").string(),
       jpeg.substr(0, jpeg.size() / 2), false, "Premature end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.dir) {
      fs::create_directories(c.path);
    } else if (!c.missing) {
      WriteFileOrDie(c.path, c.content);
    }
    auto t = TaskImage::NewTaskImage(c.path, c.content.size());
    t->SetOptionUnlessCompressed(Opt(""));
    auto e = t->Compress(cache_);
    ASSERT_TRUE(e);
    EXPECT_THAT(e->text(), HasSubstr(c.error));
    EXPECT_FALSE(t->IsCompressed());
    if (!c.dir && fs::exists(c.path)) {
      EXPECT_EQ(ReadFileOrDie(c.path), c.content);
    }
    auto r = CompressSync(cache_, c.path, Opt(out_.string()).get());
    ASSERT_TRUE(r.e);
    EXPECT_THAT(r.e->text(), HasSubstr(c.error));
    if (!c.dir && fs::exists(c.path)) {
      EXPECT_EQ(ReadFileOrDie(c.path), c.content);
    }
  }
  // A long path is no bad input: its backup name does not grow with it.
  const std::string longPath = longDir + "/" + std::string(96, 'f') + ".jpg";
  WriteFileOrDie(longPath, jpeg);
  auto t = TaskImage::NewTaskImage(longPath, jpeg.size());
  t->SetOptionUnlessCompressed(Opt(""));
  auto e = t->Compress(cache_);
  ASSERT_FALSE(e) << e->text();
  ASSERT_FALSE(t->Restore(cache_));
  EXPECT_EQ(ReadFileOrDie(longPath), jpeg);
  ExpectNoTemporaries(pics_);
  ExpectNoTemporaries(longDir);
  ExpectNoTemporaries(out_);
}

// An animated PNG keeps only its first frame in the PNG codecs: every way of
// compressing it is refused with its named error and touches nothing. Its
// thumbnail is its default image, as for a still PNG.
TEST_F(RealProgramsTest, AnimatedPngIsRefused) {
  struct Case {
    const char* name;
    bool intoFolder;
    const char* format;
    uint32_t targetSize;
  } cases[] = {
      {"in place", false, "", 0},
      {"into a folder", true, "", 0},
      {"to WebP", false, "webp_lossless", 0},
      {"to a target size", false, "", 2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Put("animated.png", "anim.png");
    const std::string original = ReadFileOrDie(path);
    auto t = TaskImage::NewTaskImage(path, original.size());
    t->SetOptionUnlessCompressed(
        Opt(c.intoFolder ? out_.string() : "", c.format, c.targetSize));
    EXPECT_EQ(t->Compress(cache_), ErrorAnimatedPngNotSupported());
    EXPECT_FALSE(t->IsCompressed());
    EXPECT_EQ(ReadFileOrDie(path), original);
    EXPECT_TRUE(fs::is_empty(out_));
    auto thumb = t->ThumbnailImagePath(cache_);
    ASSERT_TRUE(thumb) << thumb.error().text();
    auto still = img::openImage(*thumb);
    ASSERT_TRUE(still);
    EXPECT_EQ(still->width, 32);
  }
  std::string path = Put("animated.png", "anim.png");
  const std::string original = ReadFileOrDie(path);
  for (const std::string& folder : {out_.string(), pics_.string() + "/."}) {
    auto r = CompressSync(cache_, path, Opt(folder).get());
    EXPECT_EQ(r.e, ErrorAnimatedPngNotSupported());
    EXPECT_EQ(ReadFileOrDie(path), original);
  }
  EXPECT_TRUE(fs::is_empty(out_));
  // No kept copy stays behind (the index beside them may).
  const fs::path backup = tmp_.path() / "cache" / "backup";
  if (fs::exists(backup)) {
    for (const auto& f : fs::directory_iterator(backup)) {
      EXPECT_NE(ReadFileOrDie(f.path().string()), original) << f.path();
    }
  }
  ExpectNoTemporaries(pics_);
}

// The codecs read and write temporary names beside the image; what the
// caller is told names the image instead.
TEST_F(RealProgramsTest, CodecErrorsNameTheImage) {
  const std::string jpeg = ReadFileOrDie(TestDataPath("pipeline/photo.jpg"));
  const std::string png = ReadFileOrDie(TestDataPath("pipeline/palette.png"));
  struct Case {
    const char* name;
    std::string content;
    const char* format;
    bool namesFile;  // the codec's message names the file it read or wrote
    uint64_t target = 0;
  } cases[] = {
      {"cut.jpg", jpeg.substr(0, jpeg.size() / 2), "", false},
      {"cut.png", png.substr(0, png.size() / 2), "", true},
      {"cut.png", png.substr(0, png.size() / 2), "", true, 1000},
      // The Windows cwebp prints only the first letter of a file name ("C").
      {"cut.png", png.substr(0, png.size() / 2), "webp_lossy",
       !platform::kIsWindows},
      {"bad.gif", "GIF89a" + std::string(40, '\xff'), "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.format + " " +
                 std::to_string(c.target));
    const std::string path = (pics_ / c.name).string();
    WriteFileOrDie(path, c.content);
    auto t = TaskImage::NewTaskImage(path, c.content.size());
    t->SetOptionUnlessCompressed(Opt("", c.format, c.target));
    auto e = t->Compress(cache_);
    ASSERT_TRUE(e);
    auto r = CompressSync(cache_, path, Opt(out_.string(), "", c.target).get());
    ASSERT_TRUE(r.e);
    const std::string output = (out_ / c.name).string();
    for (const std::string& text : {e->text(), r.e->text()}) {
      if (c.namesFile) {
        EXPECT_THAT(text, AnyOf(HasSubstr(path), HasSubstr(output)));
      }
      EXPECT_THAT(text,
                  Not(testing_util::HasMatch("[0-9a-f]{8}-[0-9a-f]{4}-")));
    }
    EXPECT_EQ(ReadFileOrDie(path), c.content);
  }
  ExpectNoTemporaries(pics_);
  ExpectNoTemporaries(out_);
}

// Non-UTF-8 bytes in a file name are just bytes. Windows names are UTF-16
// and hold no such bytes; there the name has characters outside every ANSI
// code page, which reach the programs only through the wide API.
TEST_F(RealProgramsTest, NonUtf8Path) {
  std::string path = Put("still.gif", platform::kIsWindows
                                          ? "\xE5\x90\x8D \xF0\x9F\x93\xB7.gif"
                                          : "bad\xff\xfe name.gif");
  std::string original = ReadFileOrDie(path);
  auto t = TaskImage::NewTaskImage(path, original.size());
  t->SetOptionUnlessCompressed(Opt(""));
  ASSERT_FALSE(t->Compress(cache_));
  EXPECT_TRUE(img::openImage(path));
  EXPECT_EQ(ReadFileOrDie(t->OriginalImagePath()), original);
  ExpectNoTemporaries(pics_);
}

// Mounts a small file system of its own at dir; the reason when that is
// refused or the platform has none.
platform::MaybeOsError MountSmall(const std::string& dir) {
  return platform::testing::MountSmallFileSystem(dir, 64 * 1024);
}

TEST_F(RealProgramsTest, ReadOnlyOutputFolder) {
  std::string ro = tmp_.Join("ro");
  fs::create_directories(ro);
  if (auto e = MountSmall(ro)) {
    GTEST_SKIP() << "cannot mount a small file system: " << e->text;
  }
  if (platform::testing::RemountReadOnly(ro)) {
    platform::testing::Unmount(ro);
    GTEST_SKIP() << "cannot remount read-only";
  }
  std::string path = Put("still.gif", "a.gif");
  std::string original = ReadFileOrDie(path);
  auto t = TaskImage::NewTaskImage(path, original.size());
  t->SetOptionUnlessCompressed(Opt(ro));
  auto e = t->Compress(cache_);
  platform::testing::Unmount(ro);
  ASSERT_TRUE(e);
  EXPECT_THAT(e->text(), HasSubstr("Read-only file system"));
  EXPECT_EQ(ReadFileOrDie(path), original);
  ExpectNoTemporaries(pics_);
}

// gifsicle exits 0 on a full disk and leaves a cut-short file; the result
// must never replace the image.
TEST_F(RealProgramsTest, DiskFillsDuringCodecWrite) {
  std::string small = tmp_.Join("small");
  fs::create_directories(small);
  if (auto e = MountSmall(small)) {
    GTEST_SKIP() << "cannot mount a small file system: " << e->text;
  }
  struct Unmount {
    std::string dir;
    ~Unmount() { platform::testing::Unmount(dir); }
  } unmount{small};
  std::string path = small + "/a.gif";
  fs::copy_file(TestDataPath("pipeline/still.gif"), path);
  std::string original = ReadFileOrDie(path);
  // Leave about 8 KB free: the 26 KB result cannot fit.
  std::string filler = small + "/filler";
  WriteFileOrDie(filler, std::string(64 * 1024 - 27402 - 8 * 1024, 'x'));
  for (int i = 0; i < 64; ++i) {
    if (fs::space(small).available < 12 * 1024) break;
    WriteFileOrDie(filler + std::to_string(i), std::string(1024, 'y'));
  }
  auto t = TaskImage::NewTaskImage(path, original.size());
  t->SetOptionUnlessCompressed(Opt(""));
  auto e = t->Compress(cache_);
  ASSERT_TRUE(e);
  EXPECT_EQ(ReadFileOrDie(path), original);
  EXPECT_FALSE(t->IsCompressed());
  ExpectNoTemporaries(small);

  auto r = CompressSync(cache_, path, Opt(small).get());
  ASSERT_TRUE(r.e);
  EXPECT_EQ(ReadFileOrDie(path), original);
  ExpectNoTemporaries(small);
}

}  // namespace
}  // namespace task
