#include "task/file_names.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/files.h"
#include "platform/path_rules.h"
#include "testing/test_util.h"
#include "util/files.h"

namespace task {
namespace {

namespace fs = std::filesystem;
using testing_util::ScopedTempDir;
using testing_util::WriteFileOrDie;

TEST(FileNamesTest, WebpFormats) {
  EXPECT_TRUE(IsWebpFormat("webp_lossy"));
  EXPECT_TRUE(IsWebpFormat("webp_lossless"));
  for (const char* other : {"", "png", "webp", "WEBP_LOSSY", "webp_lossy "}) {
    EXPECT_FALSE(IsWebpFormat(other)) << other;
  }
}

// Paths that need no real folders.
TEST(SyncOutputPathTest, Table) {
  struct Case {
    const char* path;
    const char* dir;
    const char* output;
    bool inPlace;  // output is path itself, spelt as given
  } cases[] = {
      {"/pics/a.png", "", "a.png", true},
      {"/pics/a.png", "/pics", "/pics/a.png", true},
      {"/pics/a.png", "/out", "/out/a.png", false},
      {"/pics/a.png", "/out//x/../", "/out/a.png", false},
      {"/pics/a.jpg", "/pics/", "/pics/a.jpg", true},
      {"/pics/a.jpg", "/pics/./", "/pics/a.jpg", true},
      {"/pics/a.jpg", "/pics/sub/..", "/pics/a.jpg", true},
      {"/pics/a.jpg", "/pics2", "/pics2/a.jpg", false},
      {"/a.jpg", "/", "/a.jpg", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " dir=" + c.dir);
    // A result in another folder is that folder joined with the name, in
    // the platform's spelling; in place the image's own path is kept.
    EXPECT_EQ(SyncOutputPath(c.path, c.dir),
              c.inPlace ? c.output : testing_util::NativeSeparators(c.output));
  }
}

TEST(SyncOutputPathTest, SymlinkAndRelativeFormsOfOwnFolderAreInPlace) {
  // A relative path and its own folder written as "./".
  EXPECT_EQ(SyncOutputPath("a.jpg", "./"), "a.jpg");

  ScopedTempDir tmp;
  fs::create_directories(tmp.path() / "pics");
  if (auto e = platform::MakeSymbolicLink(tmp.Join("pics"), tmp.Join("link"),
                                          /*folder=*/true)) {
    GTEST_SKIP() << "cannot make a symbolic link here: " << e->text;
  }
  std::string path = tmp.Join("pics/a.jpg");
  EXPECT_EQ(SyncOutputPath(path, tmp.Join("link")), path);
  EXPECT_EQ(SyncOutputPath(path, tmp.Join("link/")), path);
}

class PlanOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"cache", "pics/sub", "out/x"}) {
      fs::create_directories(tmp_.path() / dir);
    }
    WriteFileOrDie(tmp_.Join("pics/a.jpg"), "image");
  }

  // The canonical form of a folder under the temporary folder.
  std::string Canonical(const std::string& dir) {
    auto c = util::CanonicalFolder(tmp_.Join(dir));
    EXPECT_TRUE(c) << c.error().text();
    return c.value_or("");
  }

  ScopedTempDir tmp_;
  CacheStore cache_{tmp_.Join("cache")};
};

// The folders are compared resolved; the result is the image's canonical
// path in place, else the resolved output folder joined with the file name;
// ".webp" for the two WebP conversions only.
TEST_F(PlanOutputTest, Table) {
  struct Case {
    const char* dir;  // under the temporary folder; "" for none
    const char* format;
    bool inPlace;
    const char* folder;  // where the result goes
    const char* name;
  } cases[] = {
      {"", "", true, "pics", "a.jpg"},
      {"", "png", true, "pics", "a.jpg"},
      {"", "webp_lossless", true, "pics", "a.jpg.webp"},
      {"", "WEBP_LOSSY", true, "pics", "a.jpg"},
      {"", "webp", true, "pics", "a.jpg"},
      {"pics", "", true, "pics", "a.jpg"},
      {"pics/", "", true, "pics", "a.jpg"},
      {"pics/./", "", true, "pics", "a.jpg"},
      {"pics/sub/..", "webp_lossy", true, "pics", "a.jpg.webp"},
      {"out", "webp_lossy", false, "out", "a.jpg.webp"},
      {"out//x/../", "", false, "out", "a.jpg"},
      {"out/x", "", false, "out/x", "a.jpg"},
  };
  const std::string image = tmp_.Join("pics/a.jpg");
  auto source = util::CanonicalPath(image);
  ASSERT_TRUE(source) << source.error().text();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("dir=") + c.dir + " fmt=" + c.format);
    CompressOptions opt;
    if (*c.dir != '\0') opt.output_dir = tmp_.Join(c.dir);
    opt.format = c.format;
    auto plan = PlanOutput(cache_, image, opt);
    ASSERT_TRUE(plan) << plan.error().text();
    EXPECT_EQ(plan->inPlace, c.inPlace);
    EXPECT_EQ(plan->sourcePath, *source);
    EXPECT_EQ(plan->outputPath,
              platform::JoinPath(Canonical(c.folder), c.name));
  }
}

TEST_F(PlanOutputTest, Refusals) {
  const std::string image = tmp_.Join("pics/a.jpg");
  WriteFileOrDie(tmp_.Join("file"), "x");
  struct Case {
    const char* dir;
    const char* error;  // a substring of the error text
  } cases[] = {
      {"missing", " does not exist"},
      {"file", " is not a folder"},
      {"cache", " is inside the cache folder "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    CompressOptions opt;
    opt.output_dir = tmp_.Join(c.dir);
    auto plan = PlanOutput(cache_, image, opt);
    ASSERT_FALSE(plan);
    EXPECT_NE(plan.error().text().find(c.error), std::string::npos)
        << plan.error().text();
  }
}

}  // namespace
}  // namespace task
