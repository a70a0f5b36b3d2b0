#include "task/task_image.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <set>
#include <thread>

#include "platform/files.h"
#include "task/cache_store.h"
#include "task/errors.h"
#include "task/task_image_testing.h"
#include "testing/test_util.h"

namespace task {

namespace {

namespace fs = std::filesystem;
using testing_util::ReadFileOrDie;
using testing_util::ScopedTempDir;
using testing_util::WriteFileOrDie;
using Peer = TaskImageTestPeer;

std::string KeepFileForTest(const CacheStore& cache, const std::string& path) {
  auto kept = cache.KeepFile(path, KeptKind::kReplaced);
  EXPECT_TRUE(kept) << kept.error().text();
  return kept.value_or("");
}

OptionPtr Opt(std::string dir, std::string format = "") {
  auto o = std::make_shared<CompressOptions>();
  o->output_dir = std::move(dir);
  o->format = std::move(format);
  return o;
}

TEST(TaskImageTest, IdsCountUp) {
  auto a = TaskImage::NewTaskImage("/a", 1);
  auto b = TaskImage::NewTaskImage("/a", 1);
  EXPECT_GE(a->ID, 1u);
  EXPECT_EQ(b->ID, a->ID + 1);
}

class TaskFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_.path() / "pics");
    fs::create_directories(tmp_.path() / "out");
    path_ = tmp_.Join("pics/a.gif");
    WriteFileOrDie(path_, "original");
  }

  // Makes the backup of t as a compression in place does.
  std::string Backup(TaskImage& t) {
    t.Lock();
    auto e = Peer::backup(t, cache_);
    t.Unlock();
    EXPECT_FALSE(e) << e->text();
    return t.Snapshot().backupPath;
  }

  ScopedTempDir tmp_;
  CacheStore cache_{tmp_.Join("cache")};
  std::string path_;
};

TEST_F(TaskFilesTest, BackupAndRestoreInPlace) {
  auto t = TaskImage::NewTaskImage(path_, 8);
  t->SetOptionUnlessCompressed(Opt(""));
  std::string backup = Backup(*t);
  EXPECT_EQ(ReadFileOrDie(backup), "original");
  WriteFileOrDie(path_, "result");
  Peer::SetCompressed(*t, 6, true, path_);
  EXPECT_EQ(t->OriginalImagePath(), backup);
  EXPECT_EQ(t->CompressedImagePath(), path_);
  EXPECT_FALSE(t->SetOptionUnlessCompressed(Opt("/elsewhere")));

  EXPECT_FALSE(t->Restore(cache_));
  EXPECT_EQ(ReadFileOrDie(path_), "original");
  EXPECT_FALSE(fs::exists(backup));
  EXPECT_FALSE(t->IsCompressed());
  EXPECT_EQ(t->CompressedSize(), 0);
  EXPECT_EQ(t->Snapshot().backupPath, "");
  EXPECT_EQ(t->OriginalImagePath(), path_);
  EXPECT_EQ(t->CompressedImagePath(), "");
  EXPECT_EQ(t->Restore(cache_), errorNotCompressed());
}

TEST_F(TaskFilesTest, RestoreWebpInPlaceDeletesResult) {
  auto t = TaskImage::NewTaskImage(path_, 8);
  t->SetOptionUnlessCompressed(Opt(tmp_.Join("pics"), "webp_lossy"));
  Backup(*t);
  WriteFileOrDie(path_ + ".webp", "webp");
  fs::remove(path_);
  Peer::SetCompressed(*t, 4, true, path_ + ".webp");
  EXPECT_FALSE(t->Restore(cache_));
  EXPECT_EQ(ReadFileOrDie(path_), "original");
  EXPECT_FALSE(fs::exists(path_ + ".webp"));
}

TEST_F(TaskFilesTest, RestoreFromOutputFolderDeletesOnlyResult) {
  auto t = TaskImage::NewTaskImage(path_, 8);
  t->SetOptionUnlessCompressed(Opt(tmp_.Join("out")));
  WriteFileOrDie(tmp_.Join("out/a.gif"), "result");
  Peer::SetCompressed(*t, 6, false, tmp_.Join("out/a.gif"));
  EXPECT_EQ(t->OriginalImagePath(), path_);
  EXPECT_FALSE(t->Restore(cache_));
  EXPECT_FALSE(fs::exists(tmp_.Join("out/a.gif")));
  EXPECT_EQ(ReadFileOrDie(path_), "original");
  // A missing result is not an error either.
  WriteFileOrDie(tmp_.Join("out/a.gif"), "result");
  Peer::SetCompressed(*t, 6, false, tmp_.Join("out/a.gif"));
  fs::remove(tmp_.Join("out/a.gif"));
  EXPECT_FALSE(t->Restore(cache_));
}

// Whatever stands at the result's path after the compression that is not
// the file the task placed there is somebody's newer work: Restore refuses
// and changes nothing.
TEST_F(TaskFilesTest, RestoreNeverOverwritesAnEdit) {
  struct Case {
    const char* name;
    bool inPlace;
    const char* format;
  };
  for (const Case& c : {Case{"in place", true, ""},
                        Case{"in place to webp", true, "webp_lossy"},
                        Case{"output folder", false, ""}}) {
    SCOPED_TRACE(c.name);
    WriteFileOrDie(path_, "original");
    auto t = TaskImage::NewTaskImage(path_, 8);
    t->SetOptionUnlessCompressed(
        Opt(c.inPlace ? "" : tmp_.Join("out"), c.format));
    std::string backup = c.inPlace ? Backup(*t) : "";
    std::string out = c.inPlace ? path_ : tmp_.Join("out/a.gif");
    if (std::string(c.format) == "webp_lossy") out += ".webp";
    WriteFileOrDie(out, "result");
    if (out != path_ && c.inPlace) fs::remove(path_);
    Peer::SetCompressed(*t, 6, c.inPlace, out);
    // The user edits the result (a new file under the same name).
    fs::remove(out);
    WriteFileOrDie(out, "edited!");

    auto e = t->Restore(cache_);
    ASSERT_TRUE(e);
    EXPECT_THAT(e->text(), ::testing::HasSubstr("changed after"));
    EXPECT_EQ(ReadFileOrDie(out), "edited!");
    EXPECT_TRUE(t->IsCompressed());
    if (c.inPlace) {
      EXPECT_EQ(ReadFileOrDie(backup), "original");
    }
    fs::remove(out);
  }
}

// In place to WebP the image's path was emptied; a file there later is not
// ours and is kept.
TEST_F(TaskFilesTest, RestoreWebpKeepsANewFileAtThePath) {
  auto t = TaskImage::NewTaskImage(path_, 8);
  t->SetOptionUnlessCompressed(Opt("", "webp_lossless"));
  std::string backup = Backup(*t);
  WriteFileOrDie(path_ + ".webp", "webp");
  fs::remove(path_);
  Peer::SetCompressed(*t, 4, true, path_ + ".webp");
  WriteFileOrDie(path_, "new picture");
  EXPECT_TRUE(t->Restore(cache_));
  EXPECT_EQ(ReadFileOrDie(path_), "new picture");
  EXPECT_EQ(ReadFileOrDie(path_ + ".webp"), "webp");
  EXPECT_EQ(ReadFileOrDie(backup), "original");
}

// A file the result replaced in an output folder comes back on Restore.
TEST_F(TaskFilesTest, RestorePutsBackAReplacedFile) {
  auto t = TaskImage::NewTaskImage(path_, 8);
  t->SetOptionUnlessCompressed(Opt(tmp_.Join("out")));
  std::string out = tmp_.Join("out/a.gif");
  WriteFileOrDie(out, "their photo");
  fs::permissions(out, fs::perms::owner_read);
  auto kept = KeepFileForTest(cache_, out);
  // Windows refuses to delete a read-only file; the user's tool would have
  // cleared the attribute first.
  fs::permissions(out, fs::perms::owner_write, fs::perm_options::add);
  fs::remove(out);
  WriteFileOrDie(out, "result");
  Peer::SetCompressed(*t, 6, false, out, kept);
  EXPECT_FALSE(t->Restore(cache_));
  EXPECT_EQ(ReadFileOrDie(out), "their photo");
  EXPECT_EQ(fs::status(out).permissions() & fs::perms::all,
            testing_util::StoredPermissions(fs::perms::owner_read));
  EXPECT_FALSE(fs::exists(kept));
}

// A compression in place whose kept copies a cleaner deleted from the cache
// folder afterwards: Restore answers errorNoBackup and changes nothing. The
// result stays (for WebP the only picture of the image), the task stays
// compressed, so a later Compress does not add a second lossy generation.
TEST_F(TaskFilesTest, RestoreWithoutItsKeptCopiesChangesNothing) {
  struct Case {
    const char* name;
    const char* format;
    bool replaced;    // a file stood at the WebP result's path
    bool dropBackup;  // else only the copy of the replaced file goes
    bool everyFile;   // the backup folder emptied, not one file deleted
  };
  for (const Case& c :
       {Case{"same format, backup deleted", "", false, true, false},
        Case{"same format, cache emptied", "", false, true, true},
        Case{"webp, backup deleted", "webp_lossy", false, true, false},
        Case{"webp, cache emptied", "webp_lossy", true, true, true},
        Case{"webp, copy of the replaced file deleted", "webp_lossy", true,
             false, false}}) {
    SCOPED_TRACE(c.name);
    const bool webp = std::string(c.format) == "webp_lossy";
    const std::string out = webp ? path_ + ".webp" : path_;
    WriteFileOrDie(path_, "original");
    std::string kept;
    if (c.replaced) {
      WriteFileOrDie(out, "their webp");
      kept = KeepFileForTest(cache_, out);
      fs::remove(out);
    }
    auto t = TaskImage::NewTaskImage(path_, 8);
    t->SetOptionUnlessCompressed(Opt("", c.format));
    std::string backup = Backup(*t);
    WriteFileOrDie(out, "result");
    if (webp) fs::remove(path_);
    Peer::SetCompressed(*t, 6, true, out, kept);
    if (c.everyFile) {
      // Each file the cleaner can delete (the index open for appending may
      // be held).
      for (const auto& f :
           fs::directory_iterator(fs::path(backup).parent_path())) {
        std::error_code ec;
        fs::remove(f.path(), ec);
      }
    } else {
      fs::remove(c.dropBackup ? backup : kept);
    }

    EXPECT_EQ(t->Restore(cache_), errorNoBackup());
    EXPECT_EQ(ReadFileOrDie(out), "result");
    EXPECT_EQ(fs::exists(path_), !webp);
    EXPECT_TRUE(t->IsCompressed());
    EXPECT_EQ(t->Compress(cache_), errorAlreadyCompressed());
    if (!c.dropBackup) {
      EXPECT_EQ(ReadFileOrDie(backup), "original");
    }
    fs::remove(out);
    fs::remove(path_);
  }
}

// In place to WebP over a file already at the result's path: Restore gives
// the original back and puts that file back in the result's place, while
// the path holds the result this task placed (or nothing). Anything else
// there is kept, and so is the kept copy.
TEST_F(TaskFilesTest, RestoreWebpInPlacePutsBackTheFileTheResultReplaced) {
  struct Case {
    const char* name;
    const char* atOutput;  // what stands at the result's path at Restore
    bool wantRestored;
  };
  for (const Case& c : {Case{"the result", nullptr, true},
                        Case{"nothing (the result deleted)", "", true},
                        Case{"another file", "edited!", false}}) {
    SCOPED_TRACE(c.name);
    const std::string out = path_ + ".webp";
    WriteFileOrDie(path_, "original");
    WriteFileOrDie(out, "their webp");
    std::string kept = KeepFileForTest(cache_, out);
    fs::remove(out);
    auto t = TaskImage::NewTaskImage(path_, 8);
    t->SetOptionUnlessCompressed(Opt("", "webp_lossy"));
    std::string backup = Backup(*t);
    WriteFileOrDie(out, "result");
    fs::remove(path_);
    Peer::SetCompressed(*t, 6, true, out, kept);
    if (c.atOutput != nullptr) {
      fs::remove(out);
      if (*c.atOutput != '\0') WriteFileOrDie(out, c.atOutput);
    }

    base::MaybeError e = t->Restore(cache_);
    EXPECT_EQ(!e, c.wantRestored) << (e ? e->text() : "restored");
    if (c.wantRestored) {
      EXPECT_EQ(ReadFileOrDie(path_), "original");
      EXPECT_EQ(ReadFileOrDie(out), "their webp");
      EXPECT_FALSE(fs::exists(kept));
      EXPECT_FALSE(fs::exists(backup));
      EXPECT_FALSE(t->IsCompressed());
    } else {
      EXPECT_FALSE(fs::exists(path_));
      EXPECT_EQ(ReadFileOrDie(out), c.atOutput);
      EXPECT_EQ(ReadFileOrDie(kept), "their webp");
      EXPECT_EQ(ReadFileOrDie(backup), "original");
      EXPECT_TRUE(t->IsCompressed());
    }
    fs::remove(out);
    fs::remove(path_);
  }
}

TEST_F(TaskFilesTest, UnbackupWithoutBackup) {
  auto t = TaskImage::NewTaskImage(path_, 8);
  t->Lock();
  EXPECT_EQ(Peer::unbackup(*t, cache_), errorNoBackup());
  t->Unlock();
  EXPECT_EQ(ReadFileOrDie(path_), "original");
}

// When the copy back fails, the backup is the only copy of the original:
// it is neither deleted nor overwritten by a later backup, and the task
// stays compressed until a restore succeeds.
TEST_F(TaskFilesTest, FailedCopyBackPinsBackup) {
  auto t = TaskImage::NewTaskImage(path_, 8);
  t->SetOptionUnlessCompressed(Opt("", "webp_lossy"));
  std::string backup = Backup(*t);
  WriteFileOrDie(path_ + ".webp", "webp");
  Peer::SetCompressed(*t, 4, true, path_ + ".webp");
  fs::remove(path_);
  // The image's folder takes no new file: the copy back cannot be made.
  fs::rename(tmp_.Join("pics"), tmp_.Join("gone"));
  WriteFileOrDie(tmp_.Join("pics"), "a file where the folder was");

  EXPECT_TRUE(t->Restore(cache_));
  EXPECT_TRUE(t->IsCompressed());
  EXPECT_EQ(ReadFileOrDie(backup), "original");
  t->Lock();
  EXPECT_TRUE(Peer::backup(*t, cache_));
  t->Unlock();
  EXPECT_EQ(t->Snapshot().backupPath, backup);
  t->DropCacheFiles(cache_);
  EXPECT_TRUE(fs::exists(backup));
}

TEST_F(TaskFilesTest, PinnedBackupIsRestoredLater) {
  auto t = TaskImage::NewTaskImage(path_, 8);
  t->SetOptionUnlessCompressed(Opt(""));
  std::string backup = Backup(*t);
  WriteFileOrDie(path_, "result");
  Peer::SetCompressed(*t, 6, true, path_);
  fs::rename(tmp_.Join("pics"), tmp_.Join("moved"));
  WriteFileOrDie(tmp_.Join("pics"), "a file where the folder was");
  EXPECT_TRUE(t->Restore(cache_));  // the result is gone with its folder
  fs::remove(tmp_.Join("pics"));
  fs::rename(tmp_.Join("moved"), tmp_.Join("pics"));
  EXPECT_FALSE(t->Restore(cache_));
  EXPECT_EQ(ReadFileOrDie(path_), "original");
  EXPECT_FALSE(fs::exists(backup));
  t->Lock();
  EXPECT_FALSE(Peer::backup(*t, cache_));
  t->Unlock();
}

// Long paths and paths that differ only in letter case get backups of
// their own; no run overwrites another's backup.
TEST_F(TaskFilesTest, BackupNamesNeverCollide) {
  std::string dir = tmp_.Join(std::string(200, 'd'));
  fs::create_directories(dir);
  std::vector<std::string> paths = {dir + "/" + std::string(100, 'f') + ".gif",
                                    tmp_.Join("pics/a.jpg"),
                                    tmp_.Join("pics/G.jpg"), path_};
  std::set<std::string> names;
  for (const std::string& p : paths) {
    WriteFileOrDie(p, "original " + p);
    auto t = TaskImage::NewTaskImage(p, 8);
    std::string backup = Backup(*t);
    ASSERT_FALSE(backup.empty());
    EXPECT_EQ(ReadFileOrDie(backup), "original " + p);
    std::string name = fs::path(backup).filename().string();
    EXPECT_LE(name.size(), 255u);
    for (char& ch : name) ch = static_cast<char>(std::tolower(ch));
    EXPECT_TRUE(names.insert(name).second) << name;
  }
}

TEST_F(TaskFilesTest, ThumbnailMadeOnceAndRetriedAfterFailure) {
  auto bad = TaskImage::NewTaskImage(path_, 8);  // "original" is no image
  EXPECT_FALSE(bad->ThumbnailImagePath(cache_));
  EXPECT_EQ(bad->Snapshot().thumbnailPath, "");

  std::string gif = tmp_.Join("pics/b.gif");
  fs::copy_file(testing_util::TestDataPath("codecs/small_50x50.gif"), gif);
  auto t = TaskImage::NewTaskImage(gif, 8);
  auto p = t->ThumbnailImagePath(cache_);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(fs::path(*p).parent_path(), fs::path(tmp_.Join("cache/thumbnail")));
  EXPECT_EQ(ReadFileOrDie(*p).substr(1, 3), "PNG");
  fs::remove(*p);
  auto again = t->ThumbnailImagePath(cache_);  // cached: nothing is made
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *p);
  EXPECT_FALSE(fs::exists(*p));
  t->DropCacheFiles(cache_);
  EXPECT_EQ(t->Snapshot().thumbnailPath, "");
}

// Readers of the state never wait for a holder of the task's lock.
TEST(TaskImageConcurrentTest, SnapshotDoesNotWaitForTaskLock) {
  auto t = TaskImage::NewTaskImage("/x/a.jpg", 8);
  t->Lock();
  std::thread reader([&] {
    for (int i = 0; i < 1000; ++i) {
      EXPECT_FALSE(t->IsCompressed());
      EXPECT_EQ(t->OriginalImagePath(), "/x/a.jpg");
    }
  });
  std::thread writer([&] {
    for (int i = 0; i < 1000; ++i) t->SetOptionUnlessCompressed(Opt(""));
  });
  reader.join();
  writer.join();
  t->Unlock();
}

// A fresh task keeps its locks and state in a block made on first use. The
// first users may come at once from several threads: they all get the one
// block, and what one writes the others read.
TEST(TaskImageConcurrentTest, FirstUsesFromManyThreadsShareOneState) {
  for (int round = 0; round < 50; ++round) {
    auto t = TaskImage::NewTaskImage("/x/a.jpg", 8);
    EXPECT_FALSE(t->IsCompressed());
    EXPECT_EQ(t->Option(), nullptr);
    EXPECT_EQ(t->CanonicalPath(), "/x/a.jpg");
    const OptionPtr opt = Opt("/out");
    std::atomic<int> inLock{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] { t->SetOptionUnlessCompressed(opt); });
    threads.emplace_back([&] {
      t->Lock();
      EXPECT_EQ(inLock.fetch_add(1), 0);
      inLock.fetch_sub(1);
      t->Unlock();
    });
    threads.emplace_back([&] {
      t->Lock();
      EXPECT_EQ(inLock.fetch_add(1), 0);
      inLock.fetch_sub(1);
      t->Unlock();
    });
    threads.emplace_back([&] {
      (void)t->Snapshot();
      (void)t->CompressedSizeIfCompressed();
    });
    for (auto& th : threads) th.join();
    EXPECT_EQ(t->Option(), opt);
    EXPECT_EQ(t->Snapshot().Option, opt);
  }
}

TEST(TaskImageTest, CanonicalPathIsPathUnlessSet) {
  auto same = TaskImage::NewTaskImage("/x/a.jpg", 1);
  same->SetCanonicalPath("/x/a.jpg");
  EXPECT_EQ(same->CanonicalPath(), "/x/a.jpg");
  auto other = TaskImage::NewTaskImage("/link/a.jpg", 1);
  other->SetCanonicalPath("/x/a.jpg");
  EXPECT_EQ(other->CanonicalPath(), "/x/a.jpg");
  EXPECT_EQ(other->Path, "/link/a.jpg");
  EXPECT_FALSE(other->IsCompressed());
  auto unknown = TaskImage::NewTaskImage("/gone/a.jpg", 1);
  unknown->SetCanonicalPath("");
  EXPECT_EQ(unknown->CanonicalPath(), "");
}

}  // namespace
}  // namespace task
