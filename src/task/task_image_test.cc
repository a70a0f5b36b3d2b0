#include "task/task_image.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "app/settings.h"
#include "task/errors.h"
#include "testing/test_util.h"

namespace task {

// Reaches the members that only the pipeline calls.
class TaskImageTestPeer {
 public:
  static base::MaybeError backup(TaskImage& t) { return t.backup(); }
  static base::MaybeError unbackup(TaskImage& t) { return t.unbackup(); }
  static void SetCompressed(TaskImage& t, int64_t size) {
    std::lock_guard<std::mutex> l(t.stateMu_);
    t.state_.IsCompressed = true;
    t.state_.CompressedSize = size;
  }
};

namespace {

namespace fs = std::filesystem;
using testing_util::ReadFileOrDie;
using testing_util::ScopedTempDir;
using testing_util::WriteFileOrDie;
using Peer = TaskImageTestPeer;

OptionPtr Opt(std::string dir, std::string format = "") {
  auto o = std::make_shared<::CompressOptions>();
  o->set_output_dir(std::move(dir));
  o->set_format(std::move(format));
  return o;
}

TEST(EncodedNameTest, UrlSafeWithPadding) {
  EXPECT_EQ(encodedName(""), "");
  EXPECT_EQ(encodedName("a"), "YQ==");
  EXPECT_EQ(encodedName("ab"), "YWI=");
  EXPECT_EQ(encodedName("abc"), "YWJj");
  // 0xfb 0xff encodes to "+/8=" in the standard alphabet.
  EXPECT_EQ(encodedName("\xfb\xff"), "-_8=");
  EXPECT_EQ(encodedName(std::string(190, 'x')).size(), 256u);
}

TEST(TaskImageTest, IdsCountUp) {
  auto a = TaskImage::NewTaskImage("/a", 1);
  auto b = TaskImage::NewTaskImage("/a", 1);
  EXPECT_GE(a->ID, 1u);
  EXPECT_EQ(b->ID, a->ID + 1);
}

// Paths that need no real folders.
TEST(PathRulesTest, Table) {
  struct Case {
    const char* path;
    const char* dir;
    const char* format;
    bool replacing;
    const char* output;
    bool differentFormat;
  } cases[] = {
      {"/pics/a.png", "", "", true, "/pics/a.png", false},
      {"/pics/a.png", "", "png", true, "/pics/a.png", false},
      {"/pics/a.png", "/pics", "", true, "/pics/a.png", false},
      {"/pics/a.png", "/out", "webp_lossy", false, "/out/a.png.webp", false},
      {"/pics/a.png", "/out//x/../", "", false, "/out/a.png", false},
      {"/pics/a.jpg", "", "webp_lossless", true, "/pics/a.jpg.webp", true},
      {"/pics/a.jpg", "/pics", "webp_lossy", true, "/pics/a.jpg.webp", true},
      {"/pics/a.jpg", "", "WEBP_LOSSY", true, "/pics/a.jpg", false},
      {"/pics/a.jpg", "", "webp", true, "/pics/a.jpg", false},
      {"/pics/a.jpg", "/pics/", "", true, "/pics/a.jpg", false},
      {"/pics/a.jpg", "/pics/./", "", true, "/pics/a.jpg", false},
      {"/pics/a.jpg", "/pics/sub/..", "webp_lossy", true, "/pics/a.jpg.webp",
       true},
      {"/pics/a.jpg", "/pics2", "", false, "/pics2/a.jpg", false},
      {"/a.jpg", "/", "", true, "/a.jpg", false},
  };
  for (const auto& c : cases) {
    ::CompressOptions o;
    o.set_output_dir(c.dir);
    o.set_format(c.format);
    SCOPED_TRACE(std::string(c.path) + " dir=" + c.dir + " fmt=" + c.format);
    EXPECT_EQ(isReplacingFor(c.path, o), c.replacing);
    EXPECT_EQ(OutputPathFor(c.path, o), c.output);
    EXPECT_EQ(isReplacingWithDifferentFormatFor(c.path, o), c.differentFormat);
  }
}

TEST(PathRulesTest, SymlinkAndRelativeFormsOfOwnFolderAreInPlace) {
  ScopedTempDir tmp;
  fs::create_directories(tmp.path() / "pics");
  fs::create_directory_symlink(tmp.path() / "pics", tmp.path() / "link");
  std::string path = tmp.Join("pics/a.jpg");
  ::CompressOptions o;
  o.set_output_dir(tmp.Join("link"));
  EXPECT_TRUE(isReplacingFor(path, o));
  EXPECT_EQ(OutputPathFor(path, o), path);
  o.set_output_dir(tmp.Join("link/"));
  EXPECT_EQ(OutputPathFor(path, o), path);

  // A relative path and its own folder written as "./".
  ::CompressOptions rel;
  rel.set_output_dir("./");
  EXPECT_TRUE(isReplacingFor("a.jpg", rel));
  EXPECT_EQ(OutputPathFor("a.jpg", rel), "a.jpg");
}

class TaskFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cache_ = app::GetSettings().CacheDir;
    app::MutableSettings().CacheDir = tmp_.Join("cache");
    fs::create_directories(tmp_.path() / "pics");
    fs::create_directories(tmp_.path() / "out");
    path_ = tmp_.Join("pics/a.gif");
    WriteFileOrDie(path_, "original");
  }
  void TearDown() override { app::MutableSettings().CacheDir = old_cache_; }

  std::string BackupFile() const {
    return tmp_.Join("cache/backup/" + encodedName(path_));
  }

  ScopedTempDir tmp_;
  std::string old_cache_;
  std::string path_;
};

TEST_F(TaskFilesTest, BackupAndRestoreInPlace) {
  auto t = TaskImage::NewTaskImage(path_, 8);
  t->SetOptionUnlessCompressed(Opt(""));
  t->Lock();
  ASSERT_FALSE(Peer::backup(*t));
  t->Unlock();
  EXPECT_EQ(ReadFileOrDie(BackupFile()), "original");
  WriteFileOrDie(path_, "result");
  Peer::SetCompressed(*t, 6);
  EXPECT_EQ(t->OriginalImagePath(), BackupFile());
  EXPECT_EQ(t->CompressedImagePath(), path_);
  EXPECT_FALSE(t->SetOptionUnlessCompressed(Opt("/elsewhere")));

  EXPECT_FALSE(t->Restore());
  EXPECT_EQ(ReadFileOrDie(path_), "original");
  EXPECT_FALSE(fs::exists(BackupFile()));
  EXPECT_FALSE(t->IsCompressed());
  EXPECT_EQ(t->CompressedSize(), 0);
  EXPECT_EQ(t->Snapshot().backupPath, "");
  EXPECT_EQ(t->OriginalImagePath(), path_);
  EXPECT_EQ(t->CompressedImagePath(), "");
  EXPECT_EQ(t->Restore(), errorNotCompressed());
}

TEST_F(TaskFilesTest, RestoreWebpInPlaceDeletesResult) {
  auto t = TaskImage::NewTaskImage(path_, 8);
  t->SetOptionUnlessCompressed(Opt(tmp_.Join("pics"), "webp_lossy"));
  t->Lock();
  ASSERT_FALSE(Peer::backup(*t));
  t->Unlock();
  WriteFileOrDie(path_ + ".webp", "webp");
  fs::remove(path_);
  Peer::SetCompressed(*t, 4);
  EXPECT_FALSE(t->Restore());
  EXPECT_EQ(ReadFileOrDie(path_), "original");
  EXPECT_FALSE(fs::exists(path_ + ".webp"));
}

TEST_F(TaskFilesTest, RestoreFromOutputFolderDeletesOnlyResult) {
  auto t = TaskImage::NewTaskImage(path_, 8);
  t->SetOptionUnlessCompressed(Opt(tmp_.Join("out")));
  WriteFileOrDie(tmp_.Join("out/a.gif"), "result");
  Peer::SetCompressed(*t, 6);
  EXPECT_EQ(t->OriginalImagePath(), path_);
  EXPECT_FALSE(t->Restore());
  EXPECT_FALSE(fs::exists(tmp_.Join("out/a.gif")));
  EXPECT_EQ(ReadFileOrDie(path_), "original");
  // A missing result is not an error either.
  Peer::SetCompressed(*t, 6);
  EXPECT_FALSE(t->Restore());
}

TEST_F(TaskFilesTest, UnbackupWithoutBackup) {
  auto t = TaskImage::NewTaskImage(path_, 8);
  t->Lock();
  EXPECT_EQ(Peer::unbackup(*t), errorNoBackup());
  t->Unlock();
  EXPECT_EQ(ReadFileOrDie(path_), "original");
}

// When the copy back fails, the backup is the only copy of the original:
// it is neither deleted nor overwritten by a later backup, and the task
// stays compressed until a restore succeeds.
TEST_F(TaskFilesTest, FailedCopyBackPinsBackup) {
  auto t = TaskImage::NewTaskImage(path_, 8);
  t->SetOptionUnlessCompressed(Opt("", "webp_lossy"));
  t->Lock();
  ASSERT_FALSE(Peer::backup(*t));
  t->Unlock();
  WriteFileOrDie(path_ + ".webp", "webp");
  fs::remove(path_);
  Peer::SetCompressed(*t, 4);
  // Something now stands at the image's path that a file cannot replace.
  fs::create_directories(path_ + "/blocker");

  EXPECT_TRUE(t->Restore());
  EXPECT_TRUE(t->IsCompressed());
  EXPECT_EQ(ReadFileOrDie(BackupFile()), "original");
  EXPECT_EQ(ReadFileOrDie(path_ + ".webp"), "webp");
  t->Lock();
  EXPECT_TRUE(Peer::backup(*t));
  t->Unlock();
  EXPECT_EQ(ReadFileOrDie(BackupFile()), "original");
  t->DropCacheFiles();
  EXPECT_TRUE(fs::exists(BackupFile()));
}

TEST_F(TaskFilesTest, PinnedBackupIsRestoredLater) {
  auto t = TaskImage::NewTaskImage(path_, 8);
  t->SetOptionUnlessCompressed(Opt(""));
  t->Lock();
  ASSERT_FALSE(Peer::backup(*t));
  t->Unlock();
  fs::remove(path_);
  fs::create_directories(path_ + "/blocker");
  Peer::SetCompressed(*t, 4);
  EXPECT_TRUE(t->Restore());
  fs::remove_all(path_);
  EXPECT_FALSE(t->Restore());
  EXPECT_EQ(ReadFileOrDie(path_), "original");
  EXPECT_FALSE(fs::exists(BackupFile()));
  t->Lock();
  EXPECT_FALSE(Peer::backup(*t));
  t->Unlock();
}

TEST_F(TaskFilesTest, BackupNameTooLongIsAnError) {
  std::string dir = tmp_.Join(std::string(200, 'd'));
  fs::create_directories(dir);
  std::string path = dir + "/" + std::string(100, 'f') + ".gif";
  WriteFileOrDie(path, "original");
  auto t = TaskImage::NewTaskImage(path, 8);
  t->Lock();
  auto e = Peer::backup(*t);
  t->Unlock();
  ASSERT_TRUE(e);
  EXPECT_THAT(e->text(), ::testing::HasSubstr("File name too long"));
  EXPECT_EQ(t->Snapshot().backupPath, "");
  EXPECT_EQ(ReadFileOrDie(path), "original");
  EXPECT_TRUE(fs::is_empty(tmp_.Join("cache/backup")));
}

TEST_F(TaskFilesTest, ThumbnailMadeOnceAndRetriedAfterFailure) {
  auto bad = TaskImage::NewTaskImage(path_, 8);  // "original" is no image
  EXPECT_FALSE(bad->ThumbnailImagePath());
  EXPECT_EQ(bad->Snapshot().thumbnailPath, "");

  std::string gif = tmp_.Join("pics/b.gif");
  fs::copy_file(testing_util::TestDataPath("codecs/small_50x50.gif"), gif);
  auto t = TaskImage::NewTaskImage(gif, 8);
  auto p = t->ThumbnailImagePath();
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(*p, tmp_.Join("cache/thumbnail/" + encodedName(gif)));
  EXPECT_EQ(ReadFileOrDie(*p).substr(1, 3), "PNG");
  fs::remove(*p);
  auto again = t->ThumbnailImagePath();  // cached: nothing is made
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *p);
  EXPECT_FALSE(fs::exists(*p));
  t->DropCacheFiles();
  EXPECT_EQ(t->Snapshot().thumbnailPath, "");
}

// Readers of the state never wait for a holder of the task's lock.
TEST(TaskImageConcurrentTest, SnapshotDoesNotWaitForTaskLock) {
  auto t = TaskImage::NewTaskImage("/x/a.jpg", 8);
  t->Lock();
  std::thread reader([&] {
    for (int i = 0; i < 1000; ++i) {
      EXPECT_FALSE(t->IsCompressed());
      EXPECT_EQ(t->OutputPath(), "/x/a.jpg");
    }
  });
  std::thread writer([&] {
    for (int i = 0; i < 1000; ++i) t->SetOptionUnlessCompressed(Opt(""));
  });
  reader.join();
  writer.join();
  t->Unlock();
}

}  // namespace
}  // namespace task
