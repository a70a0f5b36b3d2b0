#include "util/scan.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/test_util.h"

namespace util {
namespace {

using ::testing::ElementsAre;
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
  }

  ScopedTempDir tmp_;
  std::string root_;
};

TEST_F(ScanTreeTest, PreOrderByteOrderLowerCasedExtensionsNoLinksFollowed) {
  Found f = Grep({root_});
  const std::string r = root_ + "/";
  // Byte order: "." < "A" < "b" ... < "x" < 0xFF. The link is handed over
  // as itself (its own size); linkdir is not entered.
  EXPECT_THAT(f.paths, ElementsAre(r + ".hidden.png", r + "A.JPG", r + "b.Jpeg",
                                   r + "c.gif", r + "d.png", r + "link.jpg",
                                   r + "sub/z.gif", r + "x.jpg/inner.PNG",
                                   r + "\xFF\xFE.jpg"));
  EXPECT_EQ(f.names[1], "A.JPG");
  EXPECT_EQ(f.names[6], "z.gif");
  EXPECT_EQ(f.names[8], "\xFF\xFE.jpg");
  EXPECT_EQ(f.infos[1].FileInfo.Size, 5);
  EXPECT_FALSE(f.infos[1].FileInfo.IsDir);
  EXPECT_TRUE(S_ISLNK(f.infos[5].FileInfo.Mode));
  EXPECT_EQ(f.infos[5].FileInfo.Size, 5);  // strlen("A.JPG")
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
  // The root link itself is not followed either.
  EXPECT_TRUE(Grep({root_ + "/linkdir"}).paths.empty());
  EXPECT_TRUE(Grep({}).paths.empty());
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
