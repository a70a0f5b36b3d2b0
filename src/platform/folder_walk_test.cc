#include "platform/folder_walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/path_rules.h"
#include "platform/paths.h"
#include "platform/platform.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class FolderWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = MakeUniqueFolder(JoinPath(TempFolder(), "walk-test-"));
    ASSERT_TRUE(made) << made.error().text;
    dir_ = *made;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(ToFsPath(dir_), ec);
  }
  void Touch(const std::string& name, std::string_view bytes = "x") {
    auto f = File::Create(JoinPath(dir_, name), {.exclusive = true});
    ASSERT_TRUE(f) << name << ": " << f.error().text;
    ASSERT_FALSE(f->WriteAll(bytes));
  }
  // name -> status, by the listing where it tells, else by EntryStatus.
  std::map<std::string, FileStatus> List(Folder& folder) {
    auto listing = folder.Read();
    EXPECT_TRUE(listing) << listing.error().text;
    std::map<std::string, FileStatus> out;
    if (!listing) return out;
    if (!listing->names.empty()) {
      EXPECT_EQ(listing->statuses.empty(), !kIsWindows);
    }
    for (size_t i = 0; i < listing->names.size(); ++i) {
      const std::string& name = listing->names[i];
      if (listing->statuses.empty()) {
        auto st = folder.EntryStatus(name);
        EXPECT_TRUE(st) << name;
        if (st) out[name] = *st;
      } else {
        out[name] = listing->statuses[i];
      }
    }
    return out;
  }
  std::string dir_;
};

TEST_F(FolderWalkTest, ListsEveryKindWithoutFollowingLinks) {
  Touch("a.jpg", "12345");
  Touch("café.png");
  Touch("写真😀.gif");
  ASSERT_FALSE(MakeFolder(JoinPath(dir_, "sub")));
  const bool links = !MakeSymbolicLink(JoinPath(dir_, "a.jpg"),
                                       JoinPath(dir_, "link.jpg"), false);
  const bool folderLinks =
      !MakeSymbolicLink(JoinPath(dir_, "sub"), JoinPath(dir_, "sublink"), true);

  auto folder = Folder::Open(dir_, false);
  ASSERT_TRUE(folder) << folder.error().text;
  std::map<std::string, FileStatus> got = List(*folder);
  EXPECT_EQ(got["a.jpg"].kind, FileKind::kFile);
  EXPECT_EQ(got["a.jpg"].size, 5);
  EXPECT_EQ(got["café.png"].kind, FileKind::kFile);
  EXPECT_EQ(got["写真😀.gif"].kind, FileKind::kFile);
  EXPECT_EQ(got["sub"].kind, FileKind::kFolder);
  size_t want = 4;
  if (links) {
    EXPECT_EQ(got["link.jpg"].kind, FileKind::kLink);
    ++want;
  }
  if (folderLinks) {
    EXPECT_EQ(got["sublink"].kind, FileKind::kLink);
    ++want;
  }
  EXPECT_EQ(got.size(), want);
}

TEST_F(FolderWalkTest, EntryStatusHasTheIdentity) {
  Touch("a.jpg");
  ASSERT_FALSE(Link(JoinPath(dir_, "a.jpg"), JoinPath(dir_, "b.jpg")));
  auto folder = Folder::Open(dir_, false);
  ASSERT_TRUE(folder);
  auto a = folder->EntryStatus("a.jpg");
  auto b = folder->EntryStatus("b.jpg");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->links, 2u);
  EXPECT_EQ(a->device, b->device);
  EXPECT_EQ(a->index, b->index);
  auto byPath = Status(JoinPath(dir_, "a.jpg"));
  ASSERT_TRUE(byPath);
  EXPECT_EQ(byPath->index, a->index);
  auto missing = folder->EntryStatus("missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);
  ASSERT_FALSE(folder->RemoveEntry("b.jpg"));
  EXPECT_FALSE(Status(JoinPath(dir_, "b.jpg")));
}

TEST_F(FolderWalkTest, OpenRefusesFilesAndLinks) {
  Touch("file");
  ASSERT_FALSE(MakeFolder(JoinPath(dir_, "sub")));
  auto folder = Folder::Open(dir_, false);
  ASSERT_TRUE(folder);
  auto file = folder->OpenChild("file", JoinPath(dir_, "file"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind, ErrorKind::kNotFolder) << file.error().text;
  auto missing = folder->OpenChild("missing", JoinPath(dir_, "missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);
  auto sub = folder->OpenChild("sub", JoinPath(dir_, "sub"));
  ASSERT_TRUE(sub) << sub.error().text;
  EXPECT_TRUE(List(*sub).empty());

  if (auto e = MakeSymbolicLink(JoinPath(dir_, "sub"),
                                JoinPath(dir_, "sublink"), true)) {
    GTEST_SKIP() << "no symbolic links here: " << e->text;
  }
  // Linux checks for a folder before it looks at the link: not a folder.
  auto refusedAsLink = [](const OsError& e) {
    return e.kind == ErrorKind::kIsLink || e.kind == ErrorKind::kNotFolder;
  };
  auto link = folder->OpenChild("sublink", JoinPath(dir_, "sublink"));
  ASSERT_FALSE(link);
  EXPECT_PRED1(refusedAsLink, link.error()) << link.error().text;
  auto byPath = Folder::Open(JoinPath(dir_, "sublink"), true);
  ASSERT_FALSE(byPath);
  EXPECT_PRED1(refusedAsLink, byPath.error()) << byPath.error().text;
  EXPECT_TRUE(Folder::Open(JoinPath(dir_, "sublink"), false));
}

// A folder deeper than MAX_PATH is listed like any other.
TEST_F(FolderWalkTest, LongPaths) {
  std::string deep = dir_;
  for (int i = 0; i < 6; ++i) {
    deep = JoinPath(deep, std::string(50, static_cast<char>('k' + i)));
    ASSERT_FALSE(MakeFolder(deep)) << deep.size();
  }
  ASSERT_GT(deep.size(), 300u);
  auto f = File::Create(JoinPath(deep, "深い.jpg"), {.exclusive = true});
  ASSERT_TRUE(f) << f.error().text;
  f->Close();
  auto folder = Folder::Open(deep, true);
  ASSERT_TRUE(folder) << folder.error().text;
  std::map<std::string, FileStatus> got = List(*folder);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.begin()->first, "深い.jpg");
  EXPECT_EQ(got.begin()->second.kind, FileKind::kFile);
  // Its real path is told too, where the system cannot tell the final name
  // of so long a path (Wine) as well.
  auto real = RealPath(JoinPath(deep, "深い.jpg"));
  ASSERT_TRUE(real) << real.error().text;
  EXPECT_EQ(FileNameOf(*real), "深い.jpg");
  EXPECT_EQ(FileNameOf(DirOf(*real)), FileNameOf(deep));
}

// Names Win32's path rules would change or take for a device are listed as
// stored, and every name listed opens again: a folder's is listed in turn.
TEST_F(FolderWalkTest, ListedNamesOpenAgain) {
  const std::vector<std::string> folders = {"space ", "trail.", "CON",
                                            "dots..."};
  const std::vector<std::string> files = {"NUL.jpg", "aux.png", "com1.jpg",
                                          "x. ", "lpt9"};
  for (const std::string& name : folders) {
    ASSERT_FALSE(MakeFolder(JoinPath(dir_, name))) << name;
    Touch(JoinPath(name, "in.jpg"));
  }
  for (const std::string& name : files) Touch(name, name);
  auto folder = Folder::Open(dir_, false);
  ASSERT_TRUE(folder) << folder.error().text;
  std::map<std::string, FileStatus> got = List(*folder);
  EXPECT_EQ(got.size(), folders.size() + files.size());
  for (const std::string& name : files) {
    SCOPED_TRACE(name);
    EXPECT_EQ(got[name].kind, FileKind::kFile);
    EXPECT_EQ(got[name].size, static_cast<int64_t>(name.size()));
    auto st = folder->EntryStatus(name);
    ASSERT_TRUE(st) << st.error().text;
    EXPECT_EQ(st->kind, FileKind::kFile);
    EXPECT_EQ(st->size, static_cast<int64_t>(name.size()));
  }
  for (const std::string& name : folders) {
    SCOPED_TRACE(name);
    EXPECT_EQ(got[name].kind, FileKind::kFolder);
    auto child = folder->OpenChild(name, JoinPath(dir_, name));
    ASSERT_TRUE(child) << child.error().text;
    std::map<std::string, FileStatus> inside = List(*child);
    ASSERT_EQ(inside.size(), 1u);
    EXPECT_EQ(inside.begin()->first, "in.jpg");
    EXPECT_EQ(inside.begin()->second.kind, FileKind::kFile);
  }
  // Removed by our calls: the fixture's own may not spell them.
  for (const std::string& name : files)
    EXPECT_FALSE(RemoveFile(JoinPath(dir_, name)));
  for (const std::string& name : folders) {
    EXPECT_FALSE(RemoveFile(JoinPath(JoinPath(dir_, name), "in.jpg")));
    EXPECT_FALSE(RemoveFolder(JoinPath(dir_, name)));
  }
}

}  // namespace
}  // namespace platform
