#include "util/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testing/test_util.h"

namespace util {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing_util::ReadFileOrDie;
using testing_util::ScopedTempDir;
using testing_util::WriteFileOrDie;

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DirOfTest, Table) {
  struct Case {
    const char* path;
    const char* dir;
  } cases[] = {{"/pics/a.png", "/pics"}, {"/pics//a.png", "/pics"},
               {"/a.png", "/"},          {"a.png", "."},
               {"x/y/", "x/y"},          {"//a", "/"}};
  for (const auto& c : cases) EXPECT_EQ(DirOf(c.path), c.dir) << c.path;
}

TEST(CopyFileTest, CreatesFolderAndOverwrites) {
  ScopedTempDir tmp;
  WriteFileOrDie(tmp.Join("src"), "new bytes");
  std::string dst = tmp.Join("a/b/dst");
  ASSERT_FALSE(CopyFile(tmp.Join("src"), dst));
  EXPECT_EQ(ReadFileOrDie(dst), "new bytes");
  WriteFileOrDie(tmp.Join("src"), "x");
  ASSERT_FALSE(CopyFile(tmp.Join("src"), dst));
  EXPECT_EQ(ReadFileOrDie(dst), "x");
}

TEST(CopyFileTest, MissingSourceNamesThePath) {
  ScopedTempDir tmp;
  auto e = CopyFile(tmp.Join("missing"), tmp.Join("dst"));
  ASSERT_TRUE(e);
  EXPECT_THAT(e->text(), HasSubstr("open " + tmp.Join("missing")));
  EXPECT_FALSE(fs::exists(tmp.Join("dst")));
}

TEST(LinkOrCopyTest, LinksAndNeverOverwrites) {
  ScopedTempDir tmp;
  WriteFileOrDie(tmp.Join("src"), "image");
  auto linked = LinkOrCopy(tmp.Join("src"), tmp.Join("second"));
  ASSERT_TRUE(linked);
  EXPECT_TRUE(*linked);
  EXPECT_TRUE(fs::equivalent(tmp.Join("src"), tmp.Join("second")));
  WriteFileOrDie(tmp.Join("other"), "other");
  EXPECT_FALSE(LinkOrCopy(tmp.Join("src"), tmp.Join("other")));
  EXPECT_EQ(ReadFileOrDie(tmp.Join("other")), "other");
}

TEST(CopyFileDurablyTest, ReplacesKeepingModeAndLeavesNoTemp) {
  ScopedTempDir tmp;
  WriteFileOrDie(tmp.Join("src"), "backup bytes");
  WriteFileOrDie(tmp.Join("dst"), "result");
  ::chmod(tmp.Join("dst").c_str(), 0640);
  ASSERT_FALSE(CopyFileDurably(tmp.Join("src"), tmp.Join("dst")));
  EXPECT_EQ(ReadFileOrDie(tmp.Join("dst")), "backup bytes");
  struct stat st;
  ASSERT_EQ(::stat(tmp.Join("dst").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(Names(tmp.path()), (std::vector<std::string>{"dst", "src"}));
}

TEST(CopyFileDurablyTest, FailureLeavesTargetAndNoTemp) {
  ScopedTempDir tmp;
  WriteFileOrDie(tmp.Join("src"), "backup bytes");
  // A folder cannot be replaced by a file.
  fs::create_directories(tmp.Join("dst/inner"));
  auto e = CopyFileDurably(tmp.Join("src"), tmp.Join("dst"));
  ASSERT_TRUE(e);
  EXPECT_THAT(e->text(), HasSubstr("rename " + tmp.Join("dst")));
  EXPECT_TRUE(fs::is_directory(tmp.Join("dst/inner")));
  EXPECT_EQ(Names(tmp.path()), (std::vector<std::string>{"dst", "src"}));
}

TEST(ReplaceFileTest, RenamesOverTarget) {
  ScopedTempDir tmp;
  WriteFileOrDie(tmp.Join("t.out"), "new");
  WriteFileOrDie(tmp.Join("t"), "old");
  ASSERT_FALSE(ReplaceFile(tmp.Join("t.out"), tmp.Join("t")));
  EXPECT_EQ(ReadFileOrDie(tmp.Join("t")), "new");
  EXPECT_FALSE(fs::exists(tmp.Join("t.out")));
  EXPECT_TRUE(ReplaceFile(tmp.Join("missing"), tmp.Join("t")));
  EXPECT_EQ(ReadFileOrDie(tmp.Join("t")), "new");
}

TEST(WriteFileReplacingTest, WritesWholeFile) {
  ScopedTempDir tmp;
  for (bool durable : {false, true}) {
    ASSERT_FALSE(
        WriteFileReplacing(tmp.Join("f"), durable ? "12" : "1", durable));
    EXPECT_EQ(ReadFileOrDie(tmp.Join("f")), durable ? "12" : "1");
  }
  EXPECT_EQ(Names(tmp.path()), (std::vector<std::string>{"f"}));
  EXPECT_TRUE(WriteFileReplacing(tmp.Join("no/such/f"), "x", true));
}

}  // namespace
}  // namespace util
