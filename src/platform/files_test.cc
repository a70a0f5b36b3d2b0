#include "platform/files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/path_rules.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/test_fixtures.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with its
// content at the end.
class TempFolder {
 public:
  TempFolder() {
    auto made = MakeUniqueFolder(JoinPath(platform::TempFolder(), "pf-test-"));
    if (!made) throw std::runtime_error("temp folder: " + made.error().text);
    path_ = *made;
  }
  ~TempFolder() {
    std::error_code ec;
    // Read-only files of the tests would stop the removal on Windows.
    for (auto it = fs::recursive_directory_iterator(ToFsPath(path_), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      SetPermissions(FromFsPath(it->path()), 0777);
    }
    fs::remove_all(ToFsPath(path_), ec);
  }
  std::string Join(std::string_view name) const {
    return JoinPath(path_, name);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string Write(const std::string& path, std::string_view bytes) {
  auto f = File::Create(path, {.exclusive = false});
  if (!f) return "create: " + f.error().text;
  if (auto e = f->WriteAll(bytes)) return "write: " + e->text;
  if (auto e = f->Close()) return "close: " + e->text;
  return "";
}

std::string Read(const std::string& path) {
  auto f = File::OpenForReading(path);
  if (!f) return "<" + f.error().text + ">";
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = f->Read(buf, sizeof buf);
    if (!n) return "<" + n.error().text + ">";
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// Names a Windows service must handle as well as any: accents, CJK, an
// emoji outside the Basic Multilingual Plane, a path longer than MAX_PATH
// (260), and names that Win32's own path rules would change or take for a
// device (a folder's trailing space or dot, a folder "CON", "NUL.jpg"): the
// file system stores them as written, and a folder listing returns them so.
std::vector<std::string> NamesIn(const TempFolder& dir) {
  std::string deep = dir.path();
  for (int i = 0; i < 6; ++i) {
    deep = JoinPath(deep, std::string(50, static_cast<char>('a' + i)));
  }
  return {dir.Join("plain.jpg"),
          dir.Join("café-déjà.jpg"),
          dir.Join("写真-사진.png"),
          dir.Join("emoji-😀.gif"),
          JoinPath(deep, "long-名前.jpg"),
          JoinPath(dir.Join("space "), "in-space.jpg"),
          JoinPath(dir.Join("trail."), "in-trail.jpg"),
          JoinPath(dir.Join("CON"), "in-con.jpg"),
          dir.Join("NUL.jpg"),
          dir.Join("aux.png"),
          dir.Join("com1.jpg")};
}

// Makes the folders above path.
void MakeParents(const std::string& path) {
  std::string dir = DirOf(path);
  std::vector<std::string> missing;
  while (!Status(dir)) {
    missing.push_back(dir);
    dir = DirOf(dir);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    ASSERT_FALSE(MakeFolder(*it)) << *it;
  }
}

TEST(FilesTest, EveryNameCanBeWrittenReplacedLinkedAndRemoved) {
  TempFolder dir;
  for (const std::string& path : NamesIn(dir)) {
    SCOPED_TRACE(path);
    MakeParents(path);
    ASSERT_EQ(Write(path, "old"), "");
    EXPECT_EQ(Read(path), "old");

    auto st = LinkStatus(path);
    ASSERT_TRUE(st) << st.error().text;
    EXPECT_EQ(st->kind, FileKind::kFile);
    EXPECT_EQ(st->size, 3);
    EXPECT_EQ(st->links, 1u);

    // A replacement renamed over it keeps its own identity.
    const std::string tmp = JoinPath(DirOf(path), ".tmp-new");
    {
      auto f = File::Create(tmp, {.exclusive = true});
      ASSERT_TRUE(f) << f.error().text;
      ASSERT_FALSE(f->WriteAll("new content"));
      ASSERT_FALSE(f->Sync());
    }
    auto made = Status(tmp);
    ASSERT_TRUE(made);
    ASSERT_FALSE(SyncFile(tmp));
    ASSERT_FALSE(Rename(tmp, path));
    EXPECT_EQ(Read(path), "new content");
    auto placed = Status(path);
    ASSERT_TRUE(placed);
    EXPECT_EQ(placed->device, made->device);
    EXPECT_EQ(placed->index, made->index);
    EXPECT_NE(placed->index, st->index);
    EXPECT_FALSE(Status(tmp));
    ASSERT_FALSE(SyncFolder(DirOf(path)));

    // A second name is the same file.
    const std::string second = path + ".second";
    ASSERT_FALSE(Link(path, second));
    auto linked = Status(second);
    ASSERT_TRUE(linked);
    EXPECT_EQ(linked->device, placed->device);
    EXPECT_EQ(linked->index, placed->index);
    EXPECT_EQ(linked->links, 2u);
    auto taken = Link(path, second);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->kind, ErrorKind::kExists);

    // stdio reads it too.
    auto file = OpenStdioForReading(second);
    ASSERT_TRUE(file) << file.error().text;
    char buf[32];
    const size_t n = std::fread(buf, 1, sizeof buf, *file);
    std::fclose(*file);
    EXPECT_EQ(std::string(buf, n), "new content");

    // Its absolute and real paths name it still, in every form.
    for (auto resolved : {AbsolutePath(path), RealPath(path)}) {
      ASSERT_TRUE(resolved) << resolved.error().text;
      EXPECT_EQ(FileNameOf(*resolved), FileNameOf(path));
      EXPECT_EQ(FileNameOf(DirOf(*resolved)), FileNameOf(DirOf(path)));
      EXPECT_EQ(Read(*resolved), "new content");
    }

    ASSERT_FALSE(RemoveFile(second));
    ASSERT_FALSE(RemoveFile(path));
    auto gone = RemoveFile(path);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->kind, ErrorKind::kNotFound);
    // Folders of such names are removed by our calls, not by the fixture's.
    if (DirOf(path) != dir.path() && DirOf(DirOf(path)) == dir.path()) {
      EXPECT_FALSE(RemoveFolder(DirOf(path)));
    }
  }
}

TEST(FilesTest, ErrorsTellTheirKind) {
  TempFolder dir;
  ASSERT_EQ(Write(dir.Join("file"), "x"), "");
  struct Case {
    const char* what;
    MaybeOsError got;
    ErrorKind want;
  };
  auto errorOf = [](auto result) -> MaybeOsError {
    if (result) return std::nullopt;
    return result.error();
  };
  // POSIX says a file where a folder should be is not a folder; Windows
  // that the path is not there.
  const ErrorKind underFile =
      kIsWindows ? ErrorKind::kNotFound : ErrorKind::kNotFolder;
  const Case cases[] = {
      {"open missing", errorOf(File::OpenForReading(dir.Join("missing"))),
       ErrorKind::kNotFound},
      {"status missing", errorOf(Status(dir.Join("missing"))),
       ErrorKind::kNotFound},
      {"status in missing folder", errorOf(Status(dir.Join("no/such"))),
       ErrorKind::kNotFound},
      {"status under a file", errorOf(LinkStatus(dir.Join("file/x"))),
       underFile},
      {"create taken",
       errorOf(File::Create(dir.Join("file"), {.exclusive = true})),
       ErrorKind::kExists},
      {"folder taken", MakeFolder(dir.Join("file")), ErrorKind::kExists},
      {"rename missing", Rename(dir.Join("missing"), dir.Join("other")),
       ErrorKind::kNotFound},
      {"stdio missing", errorOf(OpenStdioForReading(dir.Join("missing"))),
       ErrorKind::kNotFound},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.got) << c.what;
    EXPECT_EQ(c.got->kind, c.want) << c.what << ": " << c.got->text;
    EXPECT_FALSE(c.got->text.empty()) << c.what;
  }
}

TEST(FilesTest, TimesAndPermissionBits) {
  TempFolder dir;
  const std::string path = dir.Join("f");
  auto f = File::Create(path, {.exclusive = true});
  ASSERT_TRUE(f);
  ASSERT_FALSE(f->WriteAll("abc"));
  // A time every file system of ours keeps whole (100 ns steps), before and
  // after 1970.
  for (int64_t t : {int64_t{1700000000123456700}, int64_t{-86400000000000}}) {
    ASSERT_FALSE(f->SetModTime(t));
    auto st = f->Status();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->mtimeNs, t);
  }
  struct Case {
    uint32_t set;
    uint32_t posix;
    uint32_t windows;  // only the read-only attribute
  } cases[] = {{0444, 0444, 0444}, {0640, 0640, 0666}, {0600, 0600, 0666}};
  for (const Case& c : cases) {
    ASSERT_FALSE(f->SetPermissions(c.set));
    auto st = Status(path);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->mode, kIsWindows ? c.windows : c.posix) << std::oct << c.set;
    ASSERT_FALSE(SetPermissions(path, 0444));
    EXPECT_EQ(Status(path)->mode, 0444u);
    ASSERT_FALSE(SetPermissions(path, c.set));
    EXPECT_EQ(Status(path)->mode, kIsWindows ? c.windows : c.posix);
  }
}

// A read-only file is replaced and removed as any other, as POSIX does.
TEST(FilesTest, ReadOnlyFilesAreReplacedAndRemoved) {
  TempFolder dir;
  const std::string target = dir.Join("target.jpg");
  ASSERT_EQ(Write(target, "old"), "");
  ASSERT_FALSE(SetPermissions(target, 0444));
  const std::string tmp = dir.Join("tmp");
  ASSERT_EQ(Write(tmp, "new"), "");
  ASSERT_FALSE(SetPermissions(tmp, 0444));
  ASSERT_FALSE(SyncFile(tmp));  // flushing needs no write permission
  ASSERT_FALSE(Rename(tmp, target));
  EXPECT_EQ(Read(target), "new");
  EXPECT_EQ(Status(target)->mode, 0444u);
  ASSERT_FALSE(RemoveFile(target));
  EXPECT_FALSE(Status(target));
}

TEST(FilesTest, ReadAtAndAppend) {
  TempFolder dir;
  const std::string path = dir.Join("log");
  {
    auto f = File::Create(path, {.exclusive = true, .append = true});
    ASSERT_TRUE(f);
    ASSERT_FALSE(f->WriteAll("one\n"));
    // Another writer in between: the next append still goes to the end.
    auto other = File::OpenForUpdate(path);
    ASSERT_TRUE(other);
    ASSERT_FALSE(other->WriteAll("ONE\ntwo\n"));
    ASSERT_FALSE(f->WriteAll("three\n"));
  }
  EXPECT_EQ(Read(path), "ONE\ntwo\nthree\n");
  auto f = File::OpenForReading(path);
  ASSERT_TRUE(f);
  char buf[8];
  auto n = f->ReadAt(buf, 3, 4);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "two");
  n = f->ReadAt(buf, sizeof buf, 100);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

TEST(FilesTest, LockIsExclusiveBetweenOpenFiles) {
  TempFolder dir;
  const std::string path = dir.Join("marker");
  ASSERT_EQ(Write(path, ""), "");
  auto first = File::OpenForUpdate(path);
  auto second = File::OpenForUpdate(path);
  ASSERT_TRUE(first && second);
  ASSERT_FALSE(first->TryLock());
  auto held = second->TryLock();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->kind, ErrorKind::kLocked) << held->text;
  // The lock goes with its file; the file can be renamed and removed
  // meanwhile.
  ASSERT_FALSE(Rename(path, dir.Join("renamed")));
  first->Close();
  EXPECT_FALSE(second->TryLock());
  EXPECT_FALSE(RemoveFile(dir.Join("renamed")));
}

TEST(FilesTest, NoFollowRefusesALink) {
  TempFolder dir;
  ASSERT_EQ(Write(dir.Join("real.jpg"), "x"), "");
  if (auto e =
          MakeSymbolicLink(dir.Join("real.jpg"), dir.Join("link.jpg"), false)) {
    GTEST_SKIP() << "no symbolic links here: " << e->text;
  }
  auto st = LinkStatus(dir.Join("link.jpg"));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->kind, FileKind::kLink);
  EXPECT_EQ(Status(dir.Join("link.jpg"))->kind, FileKind::kFile);
  auto refused = File::OpenForReading(dir.Join("link.jpg"), {.noFollow = true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::kIsLink) << refused.error().text;
  EXPECT_TRUE(File::OpenForReading(dir.Join("real.jpg"), {.noFollow = true}));
}

// Another program holding the target open without sharing delete (only
// possible on Windows; std::ifstream opens that way there): a rename over
// it fails after its retries, and both files are as they were.
TEST(FilesTest, RenameOverAFileHeldOpenFailsCleanly) {
  TempFolder dir;
  const std::string target = dir.Join("held.jpg");
  const std::string tmp = dir.Join("tmp");
  ASSERT_EQ(Write(target, "old"), "");
  ASSERT_EQ(Write(tmp, "new"), "");
  std::ifstream holder(ToFsPath(target), std::ios::binary);
  ASSERT_TRUE(holder);
  MaybeOsError e = Rename(tmp, target);
  if (!kIsWindows) {
    EXPECT_FALSE(e);
    return;
  }
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->kind == ErrorKind::kSharingViolation ||
              e->kind == ErrorKind::kAccessDenied)
      << e->text;
  holder.close();
  EXPECT_EQ(Read(target), "old");
  EXPECT_EQ(Read(tmp), "new");
}

// The service's own readers (a served picture, a thumbnail being made) hold
// a file sharing delete. A rename over it works on POSIX and, with POSIX
// semantics, on Windows 10 and later on NTFS; where the system refuses it
// (older Windows, FAT, Wine) it fails after its retries with both files as
// they were, never half done.
TEST(FilesTest, RenameOverAFileOurReaderHolds) {
  TempFolder dir;
  const std::string target = dir.Join("served.jpg");
  const std::string tmp = dir.Join("tmp");
  ASSERT_EQ(Write(target, "old"), "");
  ASSERT_EQ(Write(tmp, "new"), "");
  auto reader = File::OpenForReading(target);
  ASSERT_TRUE(reader);
  MaybeOsError e = Rename(tmp, target);
  if (!kIsWindows) ASSERT_FALSE(e) << e->text;
  if (e) {
    EXPECT_EQ(Read(target), "old");
    EXPECT_EQ(Read(tmp), "new");
  } else {
    EXPECT_EQ(Read(target), "new");
    EXPECT_FALSE(Status(tmp));
  }
  // The reader goes on reading the old content.
  char buf[8];
  auto n = reader->ReadAt(buf, sizeof buf, 0);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "old");
}

// A holder that lets go within the retries: the rename happens.
TEST(FilesTest, ConcurrentRenameWaitsForABriefHolder) {
  TempFolder dir;
  const std::string target = dir.Join("held.jpg");
  const std::string tmp = dir.Join("tmp");
  ASSERT_EQ(Write(target, "old"), "");
  ASSERT_EQ(Write(tmp, "new"), "");
  auto holder =
      std::make_unique<std::ifstream>(ToFsPath(target), std::ios::binary);
  ASSERT_TRUE(*holder);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    holder.reset();
  });
  MaybeOsError e = Rename(tmp, target);
  release.join();
  EXPECT_FALSE(e) << e->text;
  EXPECT_EQ(Read(target), "new");
}

// A scanner or indexer opening a new file the moment it is written, sharing
// nothing (only Windows has such opens; POSIX opens stop nothing): the flush
// before it is placed and the renames that place it wait for a holder that
// lets go within their retries, and against one that holds on they fail
// with a sharing violation, having changed nothing.
TEST(FilesTest, ConcurrentStepsOnANewFileWaitForAHolderSharingNothing) {
  TempFolder dir;
  const std::string tmp = dir.Join("tmp");
  const std::string target = dir.Join("photo.jpg");
  struct Case {
    const char* name;
    bool targetTaken;  // holds "old" before the step
    std::function<MaybeOsError()> step;
    bool places;  // a success moves tmp to target
  } cases[] = {
      {"flush", true, [&] { return SyncFile(tmp); }, false},
      {"rename over", true, [&] { return Rename(tmp, target); }, true},
      {"rename to a free name", false,
       [&] { return RenameNoReplace(tmp, target); }, true},
  };
  for (const Case& c : cases) {
    for (const bool holdsOn : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (holdsOn ? ", held on" : ", brief"));
      RemoveFile(target);
      if (c.targetTaken) ASSERT_EQ(Write(target, "old"), "");
      ASSERT_EQ(Write(tmp, "new"), "");
      testing::FileHeldWithoutSharing holder(tmp);
      ASSERT_FALSE(holder.error()) << holder.error()->text;
      std::thread release;
      if (!holdsOn) {
        release = std::thread([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          holder.Release();
        });
      }
      MaybeOsError e = c.step();
      if (release.joinable()) release.join();
      holder.Release();
      if (holdsOn && kIsWindows) {
        ASSERT_TRUE(e);
        EXPECT_EQ(e->kind, ErrorKind::kSharingViolation) << e->text;
        EXPECT_EQ(Read(tmp), "new");
        if (c.targetTaken) {
          EXPECT_EQ(Read(target), "old");
        } else {
          EXPECT_FALSE(Status(target));
        }
        continue;
      }
      EXPECT_FALSE(e) << e->text;
      if (e) continue;
      if (c.places) {
        EXPECT_EQ(Read(target), "new");
        EXPECT_FALSE(Status(tmp));
      } else {
        EXPECT_EQ(Read(tmp), "new");
      }
    }
  }
}

TEST(FilesTest, UniqueFoldersAreFresh) {
  TempFolder dir;
  auto a = MakeUniqueFolder(dir.Join("x-"));
  auto b = MakeUniqueFolder(dir.Join("x-"));
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(Status(*a)->kind, FileKind::kFolder);
  EXPECT_FALSE(RemoveFolder(*a));
  EXPECT_FALSE(Status(*a));
}

TEST(PathsTest, FilesystemPathsKeepUtf8) {
  for (const char* name : {"plain", "café", "写真", "😀"}) {
    EXPECT_EQ(FromFsPath(ToFsPath(name)), name);
  }
  TempFolder dir;
  const std::string path = dir.Join("名前.jpg");
  ASSERT_EQ(Write(path, "x"), "");
  // What std::filesystem lists is the same name.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(ToFsPath(dir.path()))) {
    names.push_back(FromFsPath(e.path().filename()));
  }
  EXPECT_EQ(names, std::vector<std::string>{"名前.jpg"});
  auto real = RealPath(path);
  ASSERT_TRUE(real) << real.error().text;
  EXPECT_EQ(FileNameOf(*real), "名前.jpg");
  EXPECT_TRUE(IsAbsolutePath(*real));
  auto abs = AbsolutePath("relative.jpg");
  ASSERT_TRUE(abs);
  EXPECT_TRUE(IsAbsolutePath(*abs));
  EXPECT_EQ(FileNameOf(*abs), "relative.jpg");
}

// Every form of a path names the same file: relative ones are completed
// against the current folder and, on Windows, normalised without changing
// any name ("trail." keeps its dot, "NUL.jpg" is no device), and the "\\?\"
// form and forward slashes come to the plain form.
TEST(PathsTest, AbsoluteFormsKeepEveryName) {
  auto cwd = CurrentFolder();
  ASSERT_TRUE(cwd) << cwd.error().text;
  struct Case {
    std::string given;
    std::string windows;  // relative to the current folder
  };
  std::vector<Case> cases = {
      {"trail./x.jpg", "trail.\\x.jpg"},
      {"space /x.jpg", "space \\x.jpg"},
      {"NUL.jpg", "NUL.jpg"},
      {"a/./b/../CON", "a\\CON"},
      {"dots.../x.", "dots...\\x."},
      {"trail./", "trail.\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    auto abs = AbsolutePath(c.given);
    ASSERT_TRUE(abs) << abs.error().text;
    EXPECT_EQ(*abs, JoinPath(*cwd, kIsWindows ? c.windows : c.given));
  }
  if (!kIsWindows) return;
  std::string slashed = *cwd + "\\trail.\\x.jpg";
  for (char& ch : slashed) {
    if (ch == '\\') ch = '/';
  }
  for (const std::string& given :
       {slashed, "\\\\?\\" + *cwd + "\\trail.\\x.jpg",
        *cwd + "\\sub\\..\\.\\trail.\\\\x.jpg"}) {
    SCOPED_TRACE(given);
    auto abs = AbsolutePath(given);
    ASSERT_TRUE(abs) << abs.error().text;
    EXPECT_EQ(*abs, *cwd + "\\trail.\\x.jpg");
  }
}

}  // namespace
}  // namespace platform
