#include "util/scan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "platform/files.h"
#include "platform/path_rules.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/test_fixtures.h"
#include "testing/log_capture.h"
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

// The paths below are written with "/", which Windows takes too; the walk
// hands over its own separator ("\\" there), so results are compared in
// the walk's spelling.
std::string Native(std::string path) {
  if (platform::kIsWindows) {
    for (char& c : path) {
      if (c == '/') c = '\\';
    }
  }
  return path;
}

void MakeDir(const std::string& path) {
  auto e = platform::MakeFolder(path);
  ASSERT_FALSE(e) << path << ": " << e->text;
}

void Link(const std::string& from, const std::string& to) {
  auto e = platform::Link(from, to);
  ASSERT_FALSE(e) << to << ": " << e->text;
}

// Whether symbolic links can be made here (not on Windows without the
// privilege, nor under Wine).
bool CanSymlink(const ScopedTempDir& tmp) {
  const std::string at = tmp.Join("symlink-probe");
  if (platform::MakeSymbolicLink("x", at, false)) return false;
  platform::RemoveFile(at);
  return true;
}

void Symlink(const std::string& target, const std::string& at, bool folder) {
  auto e = platform::MakeSymbolicLink(target, at, folder);
  ASSERT_FALSE(e) << at << ": " << e->text;
}

bool Exists(const std::string& path) {
  return platform::LinkStatus(path).has_value();
}

std::string RealPath(const std::string& path) {
  auto real = platform::RealPath(path);
  return real ? *real : "";
}

uint32_t Links(const std::string& path) {
  auto st = platform::Status(path);
  return st ? st->links : 0;
}

// A tree with every kind of entry the walk must tell apart.
class ScanTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.Join("pics");
    MakeDir(root_);
    for (const char* name : {"A.JPG", "b.Jpeg", "c.gif", "d.png", ".hidden.png",
                             "e.jpe", "f.webp", "g.tif", "jpg", "h.jpg.txt"}) {
      WriteFileOrDie(root_ + "/" + name, "12345");
    }
    WriteFileOrDie(root_ + "/" + kHighName, "12345");
    MakeDir(root_ + "/x.jpg");  // a folder with an image's name
    WriteFileOrDie(root_ + "/x.jpg/inner.PNG", "1");
    MakeDir(root_ + "/sub");
    WriteFileOrDie(root_ + "/sub/z.gif", "1");
    // Links and fifos where the platform has them; the walk skips them.
    if (CanSymlink(tmp_)) {
      Symlink("A.JPG", root_ + "/link.jpg", false);
      Symlink("sub", root_ + "/linkdir", true);
      Symlink("sub", root_ + "/linkdir.jpg", true);
      Symlink("missing", root_ + "/dangling.png", false);
    }
    platform::testing::MakeFifo(root_ + "/fifo.jpg");
  }

  // A name whose bytes sort after every other: not UTF-8 on POSIX, where
  // names are bytes; UTF-8 on Windows, where names are text.
  static constexpr const char* kHighName =
      platform::kIsWindows ? "\xE5\x90\x8D.jpg" : "\xFF\xFE.jpg";

  ScopedTempDir tmp_;
  std::string root_;
};

TEST_F(ScanTreeTest, PreOrderByteOrderLowerCasedExtensionsRegularFilesOnly) {
  Found f = Grep({root_});
  const std::string r = Native(root_ + "/");
  // Byte order: "." < "A" < "b" ... < "x" < the high name. Links to an
  // image, to a folder or to nothing, and the fifo, are neither handed over
  // nor entered.
  EXPECT_THAT(f.paths,
              ElementsAre(r + ".hidden.png", r + "A.JPG", r + "b.Jpeg",
                          r + "c.gif", r + "d.png", r + Native("sub/z.gif"),
                          r + Native("x.jpg/inner.PNG"), r + kHighName));
  ASSERT_EQ(f.names.size(), 8u);
  EXPECT_EQ(f.names[1], "A.JPG");
  EXPECT_EQ(f.names[5], "z.gif");
  EXPECT_EQ(f.names[7], kHighName);
  const WalkInfo& a = f.infos[1].FileInfo;
  EXPECT_EQ(a.Size, 5);
  EXPECT_FALSE(a.IsDir);
  auto st = platform::Status(r + "A.JPG");
  ASSERT_TRUE(st);
  EXPECT_EQ(a.Mode, st->mode);
  EXPECT_EQ(a.ModTime, st->mtimeNs);
  // Windows lists no identities: the walk leaves them 0 there.
  if (!platform::kIsWindows) {
    EXPECT_EQ(a.Dev, st->device);
    EXPECT_EQ(a.Ino, st->index);
    EXPECT_NE(f.infos[2].FileInfo.Ino, a.Ino);
  }
}

TEST_F(ScanTreeTest, RootsInOtherFormsAndMissingRoots) {
  // A missing root adds nothing and does not stop the next; entries under a
  // root written with "//", "./" and a trailing "/" get clean paths; an image
  // given itself keeps the form it was given in.
  const std::string odd = tmp_.str() + "//pics/./sub/";
  const std::string file = root_ + "//c.gif";
  Found f = Grep({tmp_.Join("missing"), odd, file, root_ + "/sub/z.gif"});
  EXPECT_THAT(f.paths, ElementsAre(Native(root_ + "/sub/z.gif"), file,
                                   root_ + "/sub/z.gif"));
  EXPECT_THAT(f.names, ElementsAre("z.gif", "c.gif", "z.gif"));
  // A fifo with an image's name is not handed over as a root either.
  EXPECT_THAT(Grep({root_ + "/fifo.jpg"}).paths, IsEmpty());
  EXPECT_THAT(Grep({}).paths, IsEmpty());
}

// Roots that are symbolic links are resolved and walked under the real path.
TEST(ScanTest, RootLinksAreResolved) {
  ScopedTempDir tmp;
  if (!CanSymlink(tmp)) GTEST_SKIP() << "no symbolic links here";
  const std::string top = tmp.Join("top");
  MakeDir(top);
  MakeDir(top + "/real");
  WriteFileOrDie(top + "/real/a.jpg", "aaa");
  WriteFileOrDie(top + "/real/notes.txt", "n");
  MakeDir(top + "/real/sub");
  WriteFileOrDie(top + "/real/sub/c.gif", "c");
  Symlink("../a.jpg", top + "/real/sub/up.jpg", false);  // inside: skipped
  Symlink("real", top + "/toDir", true);
  Symlink("toDir", top + "/toToDir", true);
  Symlink("real/a.jpg", top + "/toFile.jpg", false);
  Symlink("real/a.jpg", top + "/noExtension", false);
  Symlink("real/notes.txt", top + "/named.jpg", false);
  Symlink("missing", top + "/dangling.jpg", false);
  Symlink("loop.jpg", top + "/loop.jpg", false);
  Symlink("real/sub", top + "/sub.png", true);  // a folder with an image's name
  // The real path: the temporary folder itself may sit behind a link.
  const std::string R = Native(RealPath(top) + "/real");
  ASSERT_FALSE(RealPath(top).empty());

  struct Case {
    std::string root;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"toDir", {R + Native("/a.jpg"), R + Native("/sub/c.gif")}},
      {"toDir/", {R + Native("/a.jpg"), R + Native("/sub/c.gif")}},
      {"toToDir", {R + Native("/a.jpg"), R + Native("/sub/c.gif")}},
      {"sub.png", {R + Native("/sub/c.gif")}},
      {"toFile.jpg", {R + Native("/a.jpg")}},
      // The real file's name decides whether it is an image.
      {"noExtension", {R + Native("/a.jpg")}},
      {"named.jpg", {}},
      {"dangling.jpg", {}},
      {"loop.jpg", {}},
      // A link in the folders above the last element stays as spelt.
      {"toDir/a.jpg", {top + "/toDir/a.jpg"}},
      {"toDir/sub", {Native(top + "/toDir/sub/c.gif")}},
  };
  for (const Case& c : cases) {
    Found f = Grep({top + "/" + c.root});
    EXPECT_THAT(f.paths, ElementsAreArray(c.want)) << c.root;
    for (const PathFileInfo& p : f.infos) {
      EXPECT_EQ(p.FileInfo.Name, platform::FileNameOf(p.Path));
      auto st = platform::Status(p.Path);
      ASSERT_TRUE(st);
      if (!platform::kIsWindows) {
        EXPECT_EQ(p.FileInfo.Ino, st->index) << p.Path;
      }
    }
  }
  // A dangling root does not stop the next one.
  EXPECT_THAT(Grep({top + "/dangling.jpg", top + "/toFile.jpg"}).paths,
              ElementsAre(R + Native("/a.jpg")));
}

// The processes of this test binary register in a folder of their own, so
// that services and tests running meanwhile do not count as live here.
const std::string kRegistry = [] {
  static ScopedTempDir* registry = new ScopedTempDir;
  std::string folder = registry->Join("live");
  SetLiveRegistryForTesting(folder);
  return folder;
}();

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
      // Outputs and codec temporaries of a run that ended: removed.
      {kLate + ".jpg.out", "", false},
      {kLate + ".png.out.tmp", "", false},
      {kLate + ".png.out.tmp1799012681", "", false},
      {kLate + ".jpg.out.pnm", "", false},
      {kEarly + ".jpgtry.jpg", "", false},
      {kLate + ".png.out.tmpx", "", true},  // no codec's form
      {kLate + ".png.out.bak", "", true},
      {".tmp-12-3", p + "s.jpg", true},
  };
  std::vector<Entry> all(std::begin(entries), std::end(entries));
  // Upper case: a user's name. Where letter case is ignored (Windows) it is
  // the same name as a temporary above, so it is tried where case counts.
  const std::string upper = "F" + kLate.substr(1) + ".jpg";
  if (!platform::kIsWindows) all.push_back({upper, p + "t.jpg", true});
  for (const Entry& e : all) {
    if (e.linkOf.empty()) {
      WriteFileOrDie(p + e.name, "x");
    } else {
      Link(e.linkOf, p + e.name);
    }
  }

  testing_util::ScopedLogCapture log;
  Found f = Grep({d});
  const std::string n = Native(p);  // as the walk spells them
  std::vector<std::string> want = {n + "a.jpg", n + kLate + "-copy.jpg",
                                   n + "m.jpg", n + "n.png",
                                   n + "q.gif", n + "s.jpg",
                                   n + "t.jpg", n + "z.jpg"};
  if (!platform::kIsWindows) want.insert(want.begin(), n + upper);
  EXPECT_THAT(f.paths, ElementsAreArray(want));
  for (const Entry& e : all) {
    EXPECT_EQ(Exists(p + e.name), e.kept) << e.name;
  }
  // The sources are whole, and now their only name.
  for (const char* name : {"a.jpg", "z.jpg"}) {
    EXPECT_EQ(ReadFileOrDie(p + name), std::string("image ") + name);
    EXPECT_EQ(Links(p + name), 1u);
  }
  // One line for each, second links first, in walk order.
  ASSERT_EQ(log.Lines().size(), 7u);
  EXPECT_NE(log.Lines()[0].find(n + kEarly + ".jpg"), std::string::npos)
      << log.Lines()[0];
  EXPECT_NE(log.Lines()[1].find(n + kLate + ".jpg"), std::string::npos)
      << log.Lines()[1];
  // Two names of one file share device and inode (where the listing tells
  // them: not on Windows).
  if (!platform::kIsWindows) {
    EXPECT_EQ(f.infos[0].FileInfo.Ino, f.infos[7].FileInfo.Ino);  // F..., t
    EXPECT_EQ(f.infos[0].FileInfo.Dev, f.infos[7].FileInfo.Dev);
    EXPECT_NE(f.infos[0].FileInfo.Ino, f.infos[1].FileInfo.Ino);
  }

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
  {
    // The run that made it spells the folder another way.
    LiveTemporary live(tmp.Join("pics/../pics") + "/./" + kLate + ".jpg");
    EXPECT_THAT(Grep({d}).paths, ElementsAre(Native(d + "/a.jpg")));
    EXPECT_TRUE(Exists(temp));
  }
  // Once the run is over, a leftover.
  EXPECT_THAT(Grep({d}).paths, ElementsAre(Native(d + "/a.jpg")));
  EXPECT_FALSE(Exists(temp));
  EXPECT_EQ(ReadFileOrDie(d + "/a.jpg"), "a");
}

// Another live process: its marker held locked (another open file, as
// another process would hold it), registered at registeredNs.
class OtherProcess {
 public:
  OtherProcess(const std::string& registry, const std::string& name,
               int64_t registeredNs)
      : path_(platform::JoinPath(registry, name + ".live")) {
    auto f = platform::File::Create(path_, {.exclusive = true});
    EXPECT_TRUE(f.has_value()) << path_;
    file_ = std::move(*f);
    EXPECT_FALSE(file_.TryLock());
    EXPECT_FALSE(file_.SetModTime(registeredNs));
  }
  void End() { file_.Close(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  platform::File file_;
};

int64_t ChangedNs(const std::string& path) {
  auto st = platform::LinkStatus(path);
  EXPECT_TRUE(st.has_value()) << path;
  return st ? std::max(st->changeNs, st->mtimeNs) : 0;
}

// The guard holds across processes: a leftover changed after another live
// process registered may be that process's, and stays; one from before
// every live process is removed, and so is the marker of an ended one.
TEST(ScanTest, TemporariesOfOtherLiveProcessesAreKept) {
  ScopedTempDir tmp;
  const std::string registry = tmp.Join("registry");
  MakeDir(registry);
  SetLiveRegistryForTesting(registry);
  const std::string d = tmp.Join("pics");
  MakeDir(d);
  WriteFileOrDie(d + "/a.jpg", "a");
  const std::string link = d + "/" + kLate + ".jpg";
  const std::string out = d + "/" + kLate + ".jpg.out";
  Link(d + "/a.jpg", link);
  WriteFileOrDie(out, "result");
  const int64_t changed = std::max(ChangedNs(link), ChangedNs(out));

  {
    OtherProcess older(registry, "older", changed - 1000000000);
    OtherProcess newer(registry, "newer", changed + 1000000000);
    EXPECT_EQ(EarliestOtherLiveProcessNs(), changed - 1000000000);
    EXPECT_THAT(Grep({d}).paths, ElementsAre(Native(d + "/a.jpg")));
    EXPECT_TRUE(Exists(link));
    EXPECT_TRUE(Exists(out));
    // The older one ends; the newer registered after both files changed.
    older.End();
    EXPECT_THAT(Grep({d}).paths, ElementsAre(Native(d + "/a.jpg")));
    EXPECT_FALSE(Exists(link));
    EXPECT_FALSE(Exists(out));
    EXPECT_FALSE(Exists(older.path()));
    EXPECT_TRUE(Exists(newer.path()));
  }
  EXPECT_EQ(ReadFileOrDie(d + "/a.jpg"), "a");
  EXPECT_EQ(Links(d + "/a.jpg"), 1u);
  SetLiveRegistryForTesting(tmp.Join("none"));
  EXPECT_EQ(EarliestOtherLiveProcessNs(), INT64_MAX);
  SetLiveRegistryForTesting(kRegistry);
}

// The cache folder inside an included folder is never walked, under any
// spelling; a root inside it gives nothing.
TEST(ScanTest, CacheFolderIsNotWalked) {
  ScopedTempDir tmp;
  const std::string d = tmp.Join("pics");
  MakeDir(d);
  MakeDir(d + "/cache");
  MakeDir(d + "/cache/thumbnail");
  MakeDir(d + "/sub");
  WriteFileOrDie(d + "/a.jpg", "a");
  WriteFileOrDie(d + "/sub/b.jpg", "b");
  WriteFileOrDie(d + "/cache/thumbnail/0000000000000000-0000000.png", "t");
  const std::vector<std::string> want = {Native(d + "/a.jpg"),
                                         Native(d + "/sub/b.jpg")};
  auto grep = [](const std::vector<std::string>& roots,
                 const std::vector<std::string>& skip) {
    std::vector<std::string> paths;
    GrepImagesChan([&](PathFileInfo&& p) { paths.push_back(p.Path); }, roots,
                   skip);
    return paths;
  };
  EXPECT_THAT(grep({d}, {d + "/cache"}), ElementsAreArray(want));
  EXPECT_THAT(grep({d}, {tmp.Join("pics/sub/../cache")}),
              ElementsAreArray(want));
  EXPECT_THAT(grep({d + "/cache"}, {d + "/cache"}), IsEmpty());
  EXPECT_THAT(grep({d + "/cache/thumbnail"}, {d + "/cache"}), IsEmpty());
  EXPECT_THAT(grep({d + "/cache/thumbnail/0000000000000000-0000000.png"},
                   {d + "/cache"}),
              IsEmpty());
  // A skip path that is no folder changes nothing.
  EXPECT_THAT(grep({d}, {d + "/a.jpg", tmp.Join("missing")}),
              ::testing::SizeIs(3));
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
  EXPECT_THAT(Grep({root}).paths, ElementsAre(Native(d + "/a.jpg")));
  EXPECT_FALSE(Exists(d + "/" + kEarly + ".jpg"));
  EXPECT_TRUE(Exists(d + "/" + kLate + ".png"));
  EXPECT_EQ(ReadFileOrDie(d + "/a.jpg"), "a");
}

TEST(ScanTest, RelativeRoot) {
  ScopedTempDir tmp;
  WriteFileOrDie(tmp.Join("a.gif"), "1");
  auto old = platform::CurrentFolder();
  ASSERT_TRUE(old);
  ASSERT_FALSE(platform::SetCurrentFolder(tmp.str()));
  Found dot = Grep({"."});
  Found dotSlash = Grep({"./"});
  ASSERT_FALSE(platform::SetCurrentFolder(*old));
  EXPECT_THAT(dot.paths, ElementsAre("a.gif"));
  EXPECT_THAT(dotSlash.paths, ElementsAre("a.gif"));
}

TEST(ScanTest, UnreadableFolderEndsItsRootOnly) {
  if (platform::kIsWindows) {
    GTEST_SKIP() << "permission bits cannot make a folder unreadable there";
  }
  ScopedTempDir tmp;
  ASSERT_FALSE(platform::SetPermissions(tmp.str(), 0755));
  const std::string a = tmp.Join("a");
  MakeDir(a);
  WriteFileOrDie(a + "/1.jpg", "1");
  MakeDir(a + "/m");
  WriteFileOrDie(a + "/m/hidden.jpg", "1");
  WriteFileOrDie(a + "/z.jpg", "1");
  const std::string b = tmp.Join("b");
  MakeDir(b);
  WriteFileOrDie(b + "/2.png", "1");
  ASSERT_FALSE(platform::SetPermissions(a + "/m", 0));

  Found f;
  {
    platform::testing::ScopedNoFilePrivileges unprivileged;
    f = Grep({a, b});
  }
  platform::SetPermissions(a + "/m", 0755);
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
void RemoveAll(const std::string& path) {
  std::filesystem::remove_all(platform::ToFsPath(path));
}

TEST(ScanTest, VanishedEntriesShortenTheWalkOnly) {
  // Windows lists each entry's status with its name, so a file that goes
  // after its folder was listed is still handed over there.
  constexpr bool kListed = platform::kIsWindows;
  const struct {
    const char* name;
    WalkStep step;
    const char* at;  // the entry, relative to the root
    // What happens to the tree there, given the root.
    void (*change)(const std::string& root);
    std::vector<std::string> want;  // relative to the root
    bool needsLinks;
  } cases[] = {
      {"file removed", WalkStep::kExamine, "a/2.jpg",
       [](const std::string& r) { platform::RemoveFile(r + "/a/2.jpg"); },
       kListed ? std::vector<std::string>{"a/1.jpg", "a/2.jpg", "a/m/3.jpg",
                                          "a/z.jpg", "b/4.png"}
               : std::vector<std::string>{"a/1.jpg", "a/m/3.jpg", "a/z.jpg",
                                          "b/4.png"},
       false},
      {"folder removed before it is examined",
       WalkStep::kExamine,
       "a/m",
       [](const std::string& r) { RemoveAll(r + "/a/m"); },
       {"a/1.jpg", "a/2.jpg", "a/z.jpg", "b/4.png"},
       false},
      {"folder removed before it is opened",
       WalkStep::kOpen,
       "a/m",
       [](const std::string& r) { RemoveAll(r + "/a/m"); },
       {"a/1.jpg", "a/2.jpg", "a/z.jpg", "b/4.png"},
       false},
      {"folder replaced by a file before it is opened",
       WalkStep::kOpen,
       "a/m",
       [](const std::string& r) {
         RemoveAll(r + "/a/m");
         WriteFileOrDie(r + "/a/m", "x");
       },
       {"a/1.jpg", "a/2.jpg", "a/z.jpg", "b/4.png"},
       false},
      {"folder replaced by a link before it is opened",
       WalkStep::kOpen,
       "a/m",
       [](const std::string& r) {
         RemoveAll(r + "/a/m");
         Symlink("../b", r + "/a/m", true);
       },
       {"a/1.jpg", "a/2.jpg", "a/z.jpg", "b/4.png"},
       true},
      {"the folder being walked removed", WalkStep::kExamine, "a/m",
       [](const std::string& r) { RemoveAll(r + "/a"); },
       kListed ? std::vector<std::string>{"a/1.jpg", "a/2.jpg", "a/z.jpg",
                                          "b/4.png"}
               : std::vector<std::string>{"a/1.jpg", "a/2.jpg", "b/4.png"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir tmp;
    if (c.needsLinks && !CanSymlink(tmp)) continue;
    const std::string root = tmp.Join("r");
    for (const char* d : {"", "/a", "/a/m", "/b"}) MakeDir(root + d);
    for (const char* f :
         {"/a/1.jpg", "/a/2.jpg", "/a/m/3.jpg", "/a/z.jpg", "/b/4.png"}) {
      WriteFileOrDie(root + f, "1");
    }
    bool changed = false;
    ScopedWalkHook hook([&](WalkStep step, const std::string& path) {
      if (!changed && step == c.step && path == Native(root + "/" + c.at)) {
        changed = true;
        c.change(root);
      }
    });
    Found f = Grep({root});
    EXPECT_TRUE(changed);
    std::vector<std::string> want;
    for (const std::string& w : c.want) want.push_back(Native(root + "/" + w));
    EXPECT_THAT(f.paths, ElementsAreArray(want));
  }
}

// Makes a chain of `depth` single "d" folders under dir, the last holding
// deep.jpg, or removes it, one level at a time from the current folder, so
// that no long path is ever named.
void MakeChain(const std::string& dir, int depth) {
  auto old = platform::CurrentFolder();
  ASSERT_TRUE(old);
  ASSERT_FALSE(platform::SetCurrentFolder(dir));
  for (int i = 0; i < depth; ++i) {
    ASSERT_FALSE(platform::MakeFolder("d"));
    ASSERT_FALSE(platform::SetCurrentFolder("d"));
  }
  WriteFileOrDie("deep.jpg", "1");
  ASSERT_FALSE(platform::SetCurrentFolder(*old));
}

void RemoveChain(const std::string& dir, int depth) {
  auto old = platform::CurrentFolder();
  ASSERT_TRUE(old);
  ASSERT_FALSE(platform::SetCurrentFolder(dir));
  for (int i = 0; i < depth; ++i) ASSERT_FALSE(platform::SetCurrentFolder("d"));
  platform::RemoveFile("deep.jpg");
  for (int i = 0; i < depth; ++i) {
    ASSERT_FALSE(platform::SetCurrentFolder(".."));
    ASSERT_FALSE(platform::RemoveFolder("d"));
  }
  ASSERT_FALSE(platform::SetCurrentFolder(*old));
}

TEST(ScanTest, TenThousandDeepChainNeitherCrashesNorHangs) {
  if (platform::kIsWindows) {
    GTEST_SKIP() << "the current folder cannot go deeper than MAX_PATH there";
  }
  // In memory where possible: ten thousand folder removals on a disk take
  // long.
  auto shm = platform::Status("/dev/shm");
  const bool inMemory = shm && shm->kind == platform::FileKind::kFolder;
  auto made = platform::MakeUniqueFolder(
      inMemory ? "/dev/shm/scan-" : platform::TempFolder() + "/scan-");
  ASSERT_TRUE(made);
  const std::string tmpl = *made;
  const std::string root = tmpl + "/r";
  MakeDir(root);
  WriteFileOrDie(root + "/a.jpg", "1");
  constexpr int kDepth = 10000;
  MakeChain(root, kDepth);

  Found f = Grep({root, root + "/a.jpg"});
  // The chain's paths outgrow what the system accepts; that error ends the
  // root, and the next root is still walked.
  EXPECT_THAT(f.paths, ElementsAre(root + "/a.jpg", root + "/a.jpg"));
  RemoveChain(root, kDepth);
  platform::RemoveFile(root + "/a.jpg");
  platform::RemoveFolder(root);
  EXPECT_FALSE(platform::RemoveFolder(tmpl));
}

TEST(IsImagePathTest, Table) {
  const char* yes[] = {"a.jpg", "A.JPG",   "b.Jpeg",       "c.gif",
                       "d.PNG", "/x/.png", "dir.d/e.jpeg", "x.tar.gif"};
  const char* no[] = {"a.jpe",  "a.webp", "a.tif", "jpg", "/x.jpg/y", "a.jpg.",
                      "a.jpgx", "",       ".",     "a.",  "/x.png/"};
  for (const char* p : yes) EXPECT_TRUE(IsImagePath(p)) << p;
  for (const char* p : no) EXPECT_FALSE(IsImagePath(p)) << p;
  // Windows forms: the last element decides there, and the name as a whole
  // elsewhere; either way these are images or not alike.
  const char* windowsYes[] = {"C:\\x\\a.jpg", "C:a.png", "\\\\s\\h\\b.gif"};
  const char* windowsNo[] = {"C:\\x.jpg\\y", "x.png\\", "C:\\x.gif\\"};
  for (const char* p : windowsYes) EXPECT_TRUE(IsImagePath(p)) << p;
  for (const char* p : windowsNo) EXPECT_FALSE(IsImagePath(p)) << p;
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
  for (const auto& [in, want] : cases) {
    // Windows cleans with its own separator.
    EXPECT_EQ(CleanPath(in), Native(want)) << in;
  }
  if (!platform::kIsWindows) return;
  const std::pair<const char*, const char*> windows[] = {
      {"C:\\a\\..\\b", "C:\\b"},
      {"C:/a/./b/", "C:\\a\\b"},
      {"C:\\..", "C:\\"},
      {"C:a\\..\\..", "C:.."},
      {"\\\\server\\share\\x\\..\\..", "\\\\server\\share\\"},
  };
  for (const auto& [in, want] : windows) EXPECT_EQ(CleanPath(in), want) << in;
}

}  // namespace
}  // namespace util
