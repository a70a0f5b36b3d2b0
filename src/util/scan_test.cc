#include "util/scan.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "testing/test_util.h"
#include "util/temp_names.h"

namespace util {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing_util::ReadFileOrDie;
using testing_util::ScopedTempDir;
using testing_util::WriteFileOrDie;

struct Found {
  std::vector<std::string> paths;
  std::vector<std::string> names;
  std::vector<PathFileInfo> infos;
};

Found Grep(const std::vector<std::string>& roots) {
  Found f;
  GrepImagesChan(
      [&](PathFileInfo&& p) {
        f.paths.push_back(p.Path);
        f.names.push_back(p.FileInfo.Name);
        f.infos.push_back(std::move(p));
      },
      roots);
  return f;
}

void MakeDir(const std::string& path) {
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
}

void Link(const std::string& from, const std::string& to) {
  ASSERT_EQ(link(from.c_str(), to.c_str()), 0) << to;
}

void Symlink(const std::string& target, const std::string& at) {
  ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0) << at;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) != nullptr ? buf : "";
}

// A tree with every kind of entry the walk must tell apart.
class ScanTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.Join("pics");
    MakeDir(root_);
    for (const char* name :
         {"A.JPG", "b.Jpeg", "c.gif", "d.png", ".hidden.png", "e.jpe", "f.webp",
          "g.tif", "jpg", "h.jpg.txt", "\xFF\xFE.jpg"}) {
      WriteFileOrDie(root_ + "/" + name, "12345");
    }
    MakeDir(root_ + "/x.jpg");  // a folder with an image's name
    WriteFileOrDie(root_ + "/x.jpg/inner.PNG", "1");
    MakeDir(root_ + "/sub");
    WriteFileOrDie(root_ + "/sub/z.gif", "1");
    ASSERT_EQ(symlink("A.JPG", (root_ + "/link.jpg").c_str()), 0);
    ASSERT_EQ(symlink("sub", (root_ + "/linkdir").c_str()), 0);
    ASSERT_EQ(symlink("sub", (root_ + "/linkdir.jpg").c_str()), 0);
    ASSERT_EQ(symlink("missing", (root_ + "/dangling.png").c_str()), 0);
    ASSERT_EQ(mkfifo((root_ + "/fifo.jpg").c_str(), 0644), 0);
  }

  ScopedTempDir tmp_;
  std::string root_;
};

TEST_F(ScanTreeTest, PreOrderByteOrderLowerCasedExtensionsRegularFilesOnly) {
  Found f = Grep({root_});
  const std::string r = root_ + "/";
  // Byte order: "." < "A" < "b" ... < "x" < 0xFF. Links to an image, to a
  // folder or to nothing, and the fifo, are neither handed over nor entered.
  EXPECT_THAT(f.paths, ElementsAre(r + ".hidden.png", r + "A.JPG", r + "b.Jpeg",
                                   r + "c.gif", r + "d.png", r + "sub/z.gif",
                                   r + "x.jpg/inner.PNG", r + "\xFF\xFE.jpg"));
  EXPECT_EQ(f.names[1], "A.JPG");
  EXPECT_EQ(f.names[5], "z.gif");
  EXPECT_EQ(f.names[7], "\xFF\xFE.jpg");
  const WalkInfo& a = f.infos[1].FileInfo;
  EXPECT_EQ(a.Size, 5);
  EXPECT_FALSE(a.IsDir);
  struct stat st;
  ASSERT_EQ(stat((r + "A.JPG").c_str(), &st), 0);
  EXPECT_EQ(a.Mode, st.st_mode & 07777);
  EXPECT_EQ(a.Dev, static_cast<uint64_t>(st.st_dev));
  EXPECT_EQ(a.Ino, static_cast<uint64_t>(st.st_ino));
  EXPECT_NE(f.infos[2].FileInfo.Ino, a.Ino);
}

TEST_F(ScanTreeTest, RootsInOtherFormsAndMissingRoots) {
  // A missing root adds nothing and does not stop the next; entries under a
  // root written with "//", "./" and a trailing "/" get clean paths; an image
  // given itself keeps the form it was given in.
  const std::string odd = tmp_.path().string() + "//pics/./sub/";
  const std::string file = root_ + "//c.gif";
  Found f = Grep({tmp_.Join("missing"), odd, file, root_ + "/sub/z.gif"});
  EXPECT_THAT(f.paths,
              ElementsAre(root_ + "/sub/z.gif", file, root_ + "/sub/z.gif"));
  EXPECT_THAT(f.names, ElementsAre("z.gif", "c.gif", "z.gif"));
  // A fifo with an image's name is not handed over as a root either.
  EXPECT_THAT(Grep({root_ + "/fifo.jpg"}).paths, IsEmpty());
  EXPECT_THAT(Grep({}).paths, IsEmpty());
}

// Roots that are symbolic links are resolved and walked under the real path.
TEST(ScanTest, RootLinksAreResolved) {
  ScopedTempDir tmp;
  const std::string top = tmp.Join("top");
  MakeDir(top);
  MakeDir(top + "/real");
  WriteFileOrDie(top + "/real/a.jpg", "aaa");
  WriteFileOrDie(top + "/real/notes.txt", "n");
  MakeDir(top + "/real/sub");
  WriteFileOrDie(top + "/real/sub/c.gif", "c");
  Symlink("../a.jpg", top + "/real/sub/up.jpg");  // inside: skipped
  Symlink("real", top + "/toDir");
  Symlink("toDir", top + "/toToDir");
  Symlink("real/a.jpg", top + "/toFile.jpg");
  Symlink("real/a.jpg", top + "/noExtension");
  Symlink("real/notes.txt", top + "/named.jpg");
  Symlink("missing", top + "/dangling.jpg");
  Symlink("loop.jpg", top + "/loop.jpg");
  Symlink("real/sub", top + "/sub.png");  // a folder with an image's name
  // The real path: the temporary folder itself may sit behind a link.
  const std::string R = RealPath(top) + "/real";
  ASSERT_FALSE(R.empty());

  struct Case {
    std::string root;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"toDir", {R + "/a.jpg", R + "/sub/c.gif"}},
      {"toDir/", {R + "/a.jpg", R + "/sub/c.gif"}},
      {"toToDir", {R + "/a.jpg", R + "/sub/c.gif"}},
      {"sub.png", {R + "/sub/c.gif"}},
      {"toFile.jpg", {R + "/a.jpg"}},
      // The real file's name decides whether it is an image.
      {"noExtension", {R + "/a.jpg"}},
      {"named.jpg", {}},
      {"dangling.jpg", {}},
      {"loop.jpg", {}},
      // A link in the folders above the last element stays as spelt.
      {"toDir/a.jpg", {top + "/toDir/a.jpg"}},
      {"toDir/sub", {top + "/toDir/sub/c.gif"}},
  };
  for (const Case& c : cases) {
    Found f = Grep({top + "/" + c.root});
    EXPECT_THAT(f.paths, ElementsAreArray(c.want)) << c.root;
    for (const PathFileInfo& p : f.infos) {
      EXPECT_EQ(p.FileInfo.Name, p.Path.substr(p.Path.rfind('/') + 1));
      struct stat st;
      ASSERT_EQ(stat(p.Path.c_str(), &st), 0);
      EXPECT_EQ(p.FileInfo.Ino, static_cast<uint64_t>(st.st_ino)) << p.Path;
    }
  }
  // A dangling root does not stop the next one.
  EXPECT_THAT(Grep({top + "/dangling.jpg", top + "/toFile.jpg"}).paths,
              ElementsAre(R + "/a.jpg"));
}

// Records the log lines written while alive.
class ScopedLogCapture {
 public:
  ScopedLogCapture() {
    base::log::SetSinkForTesting(
        [this](std::string_view line) { lines_.emplace_back(line); });
  }
  ~ScopedLogCapture() { base::log::SetSinkForTesting(nullptr); }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

// Version-4 UUIDs in canonical lower-case text, one sorting before every
// ordinary name of the tests and one after.
const std::string kEarly = "0e5a3c4d-2b1f-4a6e-9c8d-7f6e5d4c3b2a";
const std::string kLate = "fa5a3c4d-2b1f-4a6e-9c8d-7f6e5d4c3b2a";

TEST(ScanTest, TemporariesAreSkippedAndOnlyProvenLeftoversRemoved) {
  ScopedTempDir tmp;
  const std::string d = tmp.Join("pics");
  MakeDir(d);
  MakeDir(tmp.Join("elsewhere"));
  const std::string p = d + "/";
  for (const char* name :
       {"a.jpg", "m.jpg", "n.png", "q.gif", "s.jpg", "t.jpg", "z.jpg"}) {
    WriteFileOrDie(p + name, std::string("image ") + name);
  }
  WriteFileOrDie(tmp.Join("elsewhere/e.jpg"), "e");

  struct Entry {
    std::string name;
    std::string linkOf;  // "" for a new file with its own bytes
    bool kept;
  };
  const Entry entries[] = {
      // Second links of a sibling with the same extension: removed, whether
      // the sibling comes before or after in byte order.
      {kLate + ".jpg", p + "a.jpg", false},
      {kEarly + ".jpg", p + "z.jpg", false},
      // Not provably ours: kept.
      {kLate + "-copy.jpg", "", true},      // an ordinary name: handed over
      {kEarly + ".gif", "", true},          // a copy, not a link
      {kLate + ".png", p + "m.jpg", true},  // another extension
      {kEarly + ".jpeg", tmp.Join("elsewhere/e.jpg"), true},  // no sibling
      {kEarly + ".png.out", p + "n.png", true},  // the codec's output form
      {kEarly + ".giftry.jpg", p + "q.gif", true},
      {kLate + ".jpg.out", "", true},
      {".tmp-12-3", p + "s.jpg", true},
      {"F" + kLate.substr(1) + ".jpg", p + "t.jpg", true},  // upper case: a
                                                            // user's name
  };
  for (const Entry& e : entries) {
    if (e.linkOf.empty()) {
      WriteFileOrDie(p + e.name, "x");
    } else {
      Link(e.linkOf, p + e.name);
    }
  }

  ScopedLogCapture log;
  Found f = Grep({d});
  EXPECT_THAT(f.paths,
              ElementsAre(p + "F" + kLate.substr(1) + ".jpg", p + "a.jpg",
                          p + kLate + "-copy.jpg", p + "m.jpg", p + "n.png",
                          p + "q.gif", p + "s.jpg", p + "t.jpg", p + "z.jpg"));
  for (const Entry& e : entries) {
    EXPECT_EQ(Exists(p + e.name), e.kept) << e.name;
  }
  // The sources are whole, and now their only name.
  for (const char* name : {"a.jpg", "z.jpg"}) {
    EXPECT_EQ(ReadFileOrDie(p + name), std::string("image ") + name);
    struct stat st;
    ASSERT_EQ(stat((p + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
  }
  // One line for each, in walk order.
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_NE(log.lines()[0].find(p + kEarly + ".jpg"), std::string::npos)
      << log.lines()[0];
  EXPECT_NE(log.lines()[1].find(p + kLate + ".jpg"), std::string::npos)
      << log.lines()[1];
  // Two names of one file share device and inode.
  EXPECT_EQ(f.infos[0].FileInfo.Ino, f.infos[7].FileInfo.Ino);  // F... and t
  EXPECT_EQ(f.infos[0].FileInfo.Dev, f.infos[7].FileInfo.Dev);
  EXPECT_NE(f.infos[0].FileInfo.Ino, f.infos[1].FileInfo.Ino);

  // A temporary given as a root is not handed over, nor removed.
  const std::string root = p + kLate + ".png";
  EXPECT_THAT(Grep({root}).paths, IsEmpty());
  EXPECT_TRUE(Exists(root));
}

TEST(ScanTest, LiveTemporaryIsKeptUnderAnySpelling) {
  ScopedTempDir tmp;
  const std::string d = tmp.Join("pics");
  MakeDir(d);
  WriteFileOrDie(d + "/a.jpg", "a");
  const std::string temp = d + "/" + kLate + ".jpg";
  Link(d + "/a.jpg", temp);
  Symlink("pics", tmp.Join("link"));
  {
    // The run that made it spells the folder another way.
    LiveTemporary live(tmp.Join("link") + "/./" + kLate + ".jpg");
    EXPECT_THAT(Grep({d}).paths, ElementsAre(d + "/a.jpg"));
    EXPECT_TRUE(Exists(temp));
  }
  // Once the run is over, a leftover.
  EXPECT_THAT(Grep({d}).paths, ElementsAre(d + "/a.jpg"));
  EXPECT_FALSE(Exists(temp));
  EXPECT_EQ(ReadFileOrDie(d + "/a.jpg"), "a");
}

TEST(ScanTest, LeftoverInAFolderTooDeepToKeepOpen) {
  // Folders deeper than the walk keeps open are examined by full path.
  ScopedTempDir tmp;
  std::string d = tmp.Join("r");
  MakeDir(d);
  const std::string root = d;
  for (int i = 0; i < 60; ++i) {
    d += "/d";
    MakeDir(d);
  }
  WriteFileOrDie(d + "/a.jpg", "a");
  Link(d + "/a.jpg", d + "/" + kEarly + ".jpg");
  Link(d + "/a.jpg", d + "/" + kLate + ".png");  // another extension: kept
  EXPECT_THAT(Grep({root}).paths, ElementsAre(d + "/a.jpg"));
  EXPECT_FALSE(Exists(d + "/" + kEarly + ".jpg"));
  EXPECT_TRUE(Exists(d + "/" + kLate + ".png"));
  EXPECT_EQ(ReadFileOrDie(d + "/a.jpg"), "a");
}

TEST(ScanTest, RelativeRoot) {
  ScopedTempDir tmp;
  WriteFileOrDie(tmp.Join("a.gif"), "1");
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(tmp.path().c_str()), 0);
  Found dot = Grep({"."});
  Found dotSlash = Grep({"./"});
  ASSERT_EQ(chdir(old), 0);
  EXPECT_THAT(dot.paths, ElementsAre("a.gif"));
  EXPECT_THAT(dotSlash.paths, ElementsAre("a.gif"));
}

// Drops file-system privileges for this thread while alive, so that
// permission bits count even when the tests run as root.
class ScopedNoFsPrivileges {
 public:
  ScopedNoFsPrivileges() : was_(geteuid() == 0) {
    if (was_) setfsuid(65534);
  }
  ~ScopedNoFsPrivileges() {
    if (was_) setfsuid(0);
  }

 private:
  bool was_;
};

TEST(ScanTest, UnreadableFolderEndsItsRootOnly) {
  ScopedTempDir tmp;
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  const std::string a = tmp.Join("a");
  MakeDir(a);
  WriteFileOrDie(a + "/1.jpg", "1");
  MakeDir(a + "/m");
  WriteFileOrDie(a + "/m/hidden.jpg", "1");
  WriteFileOrDie(a + "/z.jpg", "1");
  const std::string b = tmp.Join("b");
  MakeDir(b);
  WriteFileOrDie(b + "/2.png", "1");
  ASSERT_EQ(chmod((a + "/m").c_str(), 0), 0);

  Found f;
  {
    ScopedNoFsPrivileges unprivileged;
    f = Grep({a, b});
  }
  chmod((a + "/m").c_str(), 0755);
  // 1.jpg came before the unreadable folder; z.jpg after it is never seen.
  EXPECT_THAT(f.paths, ElementsAre(a + "/1.jpg", b + "/2.png"));
}

// Turns the walk hook off when it goes out of scope.
struct ScopedWalkHook {
  explicit ScopedWalkHook(WalkHook hook) {
    SetWalkHookForTesting(std::move(hook));
  }
  ~ScopedWalkHook() { SetWalkHookForTesting(nullptr); }
};

// An entry that is gone, or no longer what it was, when the walk comes to
// examine or open it only shortens what is found: the rest of its folder,
// and the sibling folder after it, are still walked.
TEST(ScanTest, VanishedEntriesShortenTheWalkOnly) {
  const struct {
    const char* name;
    WalkStep step;
    const char* at;  // the entry, relative to the root
    // What happens to the tree there, given the root.
    void (*change)(const std::string& root);
    std::vector<std::string> want;  // relative to the root
  } cases[] = {
      {"file removed",
       WalkStep::kExamine,
       "a/2.jpg",
       [](const std::string& r) { unlink((r + "/a/2.jpg").c_str()); },
       {"a/1.jpg", "a/m/3.jpg", "a/z.jpg", "b/4.png"}},
      {"folder removed before it is examined",
       WalkStep::kExamine,
       "a/m",
       [](const std::string& r) { std::filesystem::remove_all(r + "/a/m"); },
       {"a/1.jpg", "a/2.jpg", "a/z.jpg", "b/4.png"}},
      {"folder removed before it is opened",
       WalkStep::kOpen,
       "a/m",
       [](const std::string& r) { std::filesystem::remove_all(r + "/a/m"); },
       {"a/1.jpg", "a/2.jpg", "a/z.jpg", "b/4.png"}},
      {"folder replaced by a file before it is opened",
       WalkStep::kOpen,
       "a/m",
       [](const std::string& r) {
         std::filesystem::remove_all(r + "/a/m");
         WriteFileOrDie(r + "/a/m", "x");
       },
       {"a/1.jpg", "a/2.jpg", "a/z.jpg", "b/4.png"}},
      {"folder replaced by a link before it is opened",
       WalkStep::kOpen,
       "a/m",
       [](const std::string& r) {
         std::filesystem::remove_all(r + "/a/m");
         ASSERT_EQ(symlink("../b", (r + "/a/m").c_str()), 0);
       },
       {"a/1.jpg", "a/2.jpg", "a/z.jpg", "b/4.png"}},
      {"the folder being walked removed",
       WalkStep::kExamine,
       "a/m",
       [](const std::string& r) { std::filesystem::remove_all(r + "/a"); },
       {"a/1.jpg", "a/2.jpg", "b/4.png"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir tmp;
    const std::string root = tmp.Join("r");
    for (const char* d : {"", "/a", "/a/m", "/b"}) MakeDir(root + d);
    for (const char* f :
         {"/a/1.jpg", "/a/2.jpg", "/a/m/3.jpg", "/a/z.jpg", "/b/4.png"}) {
      WriteFileOrDie(root + f, "1");
    }
    bool changed = false;
    ScopedWalkHook hook([&](WalkStep step, const std::string& path) {
      if (!changed && step == c.step && path == root + "/" + c.at) {
        changed = true;
        c.change(root);
      }
    });
    Found f = Grep({root});
    EXPECT_TRUE(changed);
    std::vector<std::string> want;
    for (const std::string& w : c.want) want.push_back(root + "/" + w);
    EXPECT_THAT(f.paths, ElementsAreArray(want));
  }
}

// Removes a chain of single "d" folders of any depth under dir, one level at
// a time, without ever naming a long path.
void RemoveChain(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  while (faccessat(fd, "d", F_OK, AT_SYMLINK_NOFOLLOW) == 0) {
    if (faccessat(fd, "d/d", F_OK, AT_SYMLINK_NOFOLLOW) == 0) {
      ASSERT_EQ(renameat(fd, "d/d", fd, "t"), 0);
      unlinkat(fd, "d/deep.jpg", 0);
      ASSERT_EQ(unlinkat(fd, "d", AT_REMOVEDIR), 0);
      ASSERT_EQ(renameat(fd, "t", fd, "d"), 0);
    } else {
      unlinkat(fd, "d/deep.jpg", 0);
      ASSERT_EQ(unlinkat(fd, "d", AT_REMOVEDIR), 0);
    }
  }
  close(fd);
}

TEST(ScanTest, TenThousandDeepChainNeitherCrashesNorHangs) {
  // In memory where possible: ten thousand folder removals on a disk take
  // long.
  std::string tmpl = access("/dev/shm", W_OK) == 0 ? "/dev/shm/scan-XXXXXX"
                                                   : "/tmp/scan-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::string root = tmpl + "/r";
  MakeDir(root);
  WriteFileOrDie(root + "/a.jpg", "1");
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 10000; ++i) {
    ASSERT_EQ(mkdirat(fd, "d", 0755), 0);
    int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(next, 0);
    close(fd);
    fd = next;
  }
  close(openat(fd, "deep.jpg", O_CREAT | O_WRONLY, 0644));
  close(fd);

  Found f = Grep({root, root + "/a.jpg"});
  // The chain's paths outgrow what the system accepts; that error ends the
  // root, and the next root is still walked.
  EXPECT_THAT(f.paths, ElementsAre(root + "/a.jpg", root + "/a.jpg"));
  RemoveChain(root);
  unlink((root + "/a.jpg").c_str());
  rmdir(root.c_str());
  EXPECT_EQ(rmdir(tmpl.c_str()), 0);
}

TEST(IsImagePathTest, Table) {
  const char* yes[] = {"a.jpg", "A.JPG",   "b.Jpeg",       "c.gif",
                       "d.PNG", "/x/.png", "dir.d/e.jpeg", "x.tar.gif"};
  const char* no[] = {"a.jpe",  "a.webp", "a.tif", "jpg", "/x.jpg/y", "a.jpg.",
                      "a.jpgx", "",       ".",     "a.",  "/x.png/"};
  for (const char* p : yes) EXPECT_TRUE(IsImagePath(p)) << p;
  for (const char* p : no) EXPECT_FALSE(IsImagePath(p)) << p;
}

TEST(CleanPathTest, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"/", "/"},
      {"//", "/"},
      {"a/b", "a/b"},
      {"a//b/", "a/b"},
      {"a/./b", "a/b"},
      {"a/../b", "b"},
      {"../a", "../a"},
      {"/../a", "/a"},
      {"a/b/../..", "."},
      {"../../x", "../../x"},
      {"/a/b/../c/.", "/a/c"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

}  // namespace
}  // namespace util
