#include "platform/path_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

constexpr PathStyle kPosix = PathStyle::kPosix;
constexpr PathStyle kWindows = PathStyle::kWindows;

struct Case {
  PathStyle style;
  const char* path;
  const char* want;
};

std::string Show(const Case& c) {
  return std::string(c.style == kWindows ? "windows " : "posix ") + c.path;
}

TEST(PathRulesTest, DirOf) {
  const Case cases[] = {
      {kPosix, "", "."},
      {kPosix, "a", "."},
      {kPosix, "/", "/"},
      {kPosix, "//", "/"},
      {kPosix, "/a", "/"},
      {kPosix, "a/b", "a"},
      {kPosix, "a//b", "a"},
      {kPosix, "a/", "a"},
      {kPosix, "/a/b/c.jpg", "/a/b"},
      // A backslash is an ordinary byte of a POSIX name.
      {kPosix, "a\\b", "."},
      {kPosix, "C:\\a\\b", "."},
      {kWindows, "a", "."},
      {kWindows, "a\\b", "a"},
      {kWindows, "a/b", "a"},
      {kWindows, "a\\/b", "a"},
      {kWindows, "C:\\", "C:\\"},
      {kWindows, "C:\\a", "C:\\"},
      {kWindows, "C:/a", "C:/"},
      {kWindows, "C:\\a\\b.jpg", "C:\\a"},
      {kWindows, "C:a", "C:"},
      {kWindows, "C:a\\b", "C:a"},
      {kWindows, "\\a", "\\"},
      {kWindows, "\\\\server\\share", "\\\\server\\share"},
      {kWindows, "\\\\server\\share\\x", "\\\\server\\share\\"},
      {kWindows, "\\\\server\\share\\x\\y", "\\\\server\\share\\x"},
      {kWindows, "//server/share/x", "//server/share/"},
      {kWindows, "\\\\?\\C:\\a", "\\\\?\\C:\\"},
      {kWindows, "\\\\?\\C:\\a\\b", "\\\\?\\C:\\a"},
      {kWindows, "\\\\?\\UNC\\server\\share\\x", "\\\\?\\UNC\\server\\share\\"},
      {kWindows, "D:\\фото\\图片.jpg", "D:\\фото"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DirOf(c.path, c.style), c.want) << Show(c);
}

TEST(PathRulesTest, FileNameOf) {
  const Case cases[] = {
      {kPosix, "a", "a"},
      {kPosix, "/a/b.jpg", "b.jpg"},
      {kPosix, "a/", ""},
      {kPosix, "/", ""},
      {kPosix, "a\\b.jpg", "a\\b.jpg"},
      {kWindows, "a\\b.jpg", "b.jpg"},
      {kWindows, "a/b.jpg", "b.jpg"},
      {kWindows, "C:b.jpg", "b.jpg"},
      {kWindows, "C:\\", ""},
      {kWindows, "\\\\server\\share", ""},
      {kWindows, "\\\\server\\share\\b.jpg", "b.jpg"},
      {kWindows, "\\\\?\\C:\\x\\b.jpg", "b.jpg"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileNameOf(c.path, c.style), c.want) << Show(c);
  }
}

TEST(PathRulesTest, CleanPath) {
  const Case cases[] = {
      {kPosix, "", "."},
      {kPosix, ".", "."},
      {kPosix, "a/./b//c/", "a/b/c"},
      {kPosix, "a/../..", ".."},
      {kPosix, "/../a", "/a"},
      {kPosix, "//a", "/a"},
      {kPosix, "a/b/../c", "a/c"},
      {kPosix, "a\\..\\b", "a\\..\\b"},
      {kWindows, "", "."},
      {kWindows, "a/b\\c", "a\\b\\c"},
      {kWindows, "a\\..\\..", ".."},
      {kWindows, "C:\\a\\..\\..\\b", "C:\\b"},
      {kWindows, "C:/a/./b/", "C:\\a\\b"},
      {kWindows, "c:\\", "c:\\"},
      {kWindows, "C:", "C:."},
      {kWindows, "C:a\\..", "C:."},
      {kWindows, "C:..\\a", "C:..\\a"},
      {kWindows, "\\a\\..\\..", "\\"},
      {kWindows, "\\\\server\\share", "\\\\server\\share"},
      {kWindows, "//server/share/a/../..", "\\\\server\\share\\"},
      {kWindows, "\\\\server\\share\\a\\.\\b", "\\\\server\\share\\a\\b"},
      // Taken literally by Windows: "." and ".." there are names.
      {kWindows, "\\\\?\\C:\\a\\..\\b", "\\\\?\\C:\\a\\..\\b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CleanPath(c.path, c.style), c.want) << Show(c);
  }
}

TEST(PathRulesTest, JoinPath) {
  struct JoinCase {
    PathStyle style;
    const char* dir;
    const char* name;
    const char* want;
  };
  const JoinCase cases[] = {
      {kPosix, "", "x", "x"},
      {kPosix, "/", "x", "/x"},
      {kPosix, "/a", "x", "/a/x"},
      {kPosix, "/a/", "x", "/a/x"},
      {kPosix, "a\\b", "x", "a\\b/x"},
      {kWindows, "C:\\a", "x", "C:\\a\\x"},
      {kWindows, "C:\\", "x", "C:\\x"},
      {kWindows, "C:", "x", "C:x"},
      {kWindows, "C:/a/b", "x", "C:/a/b/x"},
      {kWindows, "a", "x", "a\\x"},
      {kWindows, "\\\\server\\share", "x", "\\\\server\\share\\x"},
  };
  for (const JoinCase& c : cases) {
    EXPECT_EQ(JoinPath(c.dir, c.name, c.style), c.want)
        << c.dir << " + " << c.name;
  }
}

TEST(PathRulesTest, RootsAndAbsolutePaths) {
  struct RootCase {
    PathStyle style;
    const char* path;
    size_t root;
    bool absolute;
  };
  const RootCase cases[] = {
      {kPosix, "", 0, false},
      {kPosix, "a/b", 0, false},
      {kPosix, "/a", 1, true},
      {kPosix, "C:\\a", 0, false},
      {kWindows, "a\\b", 0, false},
      {kWindows, "\\a", 1, false},
      {kWindows, "/a", 1, false},
      {kWindows, "C:a", 2, false},
      {kWindows, "C:\\a", 3, true},
      {kWindows, "C:/a", 3, true},
      {kWindows, "\\\\server\\share\\a", 15, true},
      {kWindows, "\\\\server\\share", 14, true},
      {kWindows, "\\\\?\\C:\\a", 7, true},
      {kWindows, "\\\\?\\UNC\\server\\share\\a", 21, true},
      {kWindows, "\\\\.\\pipe\\x", 9, true},
  };
  for (const RootCase& c : cases) {
    EXPECT_EQ(RootLength(c.path, c.style), c.root) << c.path;
    EXPECT_EQ(IsAbsolutePath(c.path, c.style), c.absolute) << c.path;
  }
}

// Two paths that name one file where case is ignored share a key; multi-byte
// UTF-8 characters are never cut or changed.
TEST(PathRulesTest, NameKeyIgnoringCase) {
  struct KeyCase {
    const char* a;
    const char* b;
    bool same;
  };
  const KeyCase cases[] = {
      {"C:\\out\\Photo.jpg", "C:\\out\\PHOTO.jpg", true},
      {"C:\\out\\photo.JPG", "c:\\OUT\\Photo.jpg", true},
      {"/out/a.jpg", "/out/A.JPG", true},
      {"/out/a.jpg", "/out/b.jpg", false},
      {"/out/a.jpg", "/out/a.jpg.webp", false},
      // Beyond ASCII: compared exactly.
      {"/out/\xc3\xa9.jpg", "/out/\xc3\xa9.jpg", true},
      {"/out/\xc3\xa9.jpg", "/out/\xc3\x89.jpg", false},
      {"/out/\xd1\x84\xd0\xbe\xd1\x82\xd0\xbe.jpg",
       "/out/\xd1\x84\xd0\xbe\xd1\x82\xd0\xbe.jpg", true},
  };
  for (const KeyCase& c : cases) {
    EXPECT_EQ(NameKey(c.a, NameCase::kIgnoreCase) ==
                  NameKey(c.b, NameCase::kIgnoreCase),
              c.same)
        << c.a << " vs " << c.b;
    // The exact rule keeps every spelling apart.
    EXPECT_EQ(NameKey(c.a, NameCase::kExact) == NameKey(c.b, NameCase::kExact),
              std::string(c.a) == c.b)
        << c.a << " vs " << c.b;
  }
}

TEST(PathRulesTest, SamePathText) {
  const struct {
    PathStyle style;
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {kPosix, "/a/b.jpg", "/a/b.jpg", true},
      {kPosix, "/a//b.jpg", "/a/./b.jpg", true},
      {kPosix, "/a/B.jpg", "/a/b.jpg", false},
      {kPosix, "/a\\b.jpg", "/a/b.jpg", false},
      {kWindows, "C:\\Photos\\a.JPG", "c:/photos/A.jpg", true},
      {kWindows, "C:\\Photos\\.\\a.jpg", "C:\\Photos\\a.jpg", true},
      {kWindows, "C:\\Photos\\a.jpg", "C:\\Photos\\b.jpg", false},
      {kWindows, "C:\\Photos\\a.jpg", "D:\\Photos\\a.jpg", false},
      // Beyond ASCII the bytes decide: U+00C9 and U+00E9.
      {kWindows, "C:\\\xc3\x89.jpg", "C:\\\xc3\xa9.jpg", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.style == kWindows ? "windows " : "posix ") +
                 c.a + " " + c.b);
    EXPECT_EQ(SamePathText(c.a, c.b, c.style), c.same);
    EXPECT_EQ(SamePathText(c.b, c.a, c.style), c.same);
  }
}

}  // namespace
}  // namespace platform
