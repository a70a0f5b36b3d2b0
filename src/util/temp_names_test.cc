#include "util/temp_names.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_util.h"

namespace util {
namespace {

// Guards register this process; in a folder of its own, so that services
// running meanwhile do not see it.
const bool kOwnRegistry = [] {
  static testing_util::ScopedTempDir* registry =
      new testing_util::ScopedTempDir;
  SetLiveRegistryForTesting(registry->Join("live"));
  return true;
}();

// A version-4 UUID as the pipeline writes it, and altered forms of it.
const std::string kUuid = "f6104a7f-1e56-4b94-bc0b-134733a4eb28";

TEST(IsTemporaryNameTest, Table) {
  const std::string yes[] = {
      kUuid + ".jpg",
      kUuid + ".JPG",  // the extension keeps the image's own case
      kUuid + ".jpeg",
      kUuid,        // an image without extension
      kUuid + ".",  // a name ending in "."
      kUuid + ".jpg.out",
      kUuid + ".out",
      kUuid + ".jpgtry.jpg",
      kUuid + ".pngtry.jpg",
      kUuid + "try.jpg",
      kUuid + ".png.out.tmp",  // the codec programs' own temporaries
      kUuid + ".png.out.tmp1799012681",
      kUuid + ".out.tmp",
      kUuid + ".jpg.out.pnm",  // the upright copy a WebP conversion encodes
      "00000000-0000-4000-8000-000000000000.gif",
      "ffffffff-ffff-4fff-9fff-ffffffffffff.gif",
      "01234567-89ab-4cde-afed-cba987654321.png",
      ".tmp-1234-1",
      ".tmp-7-18446744073709551615",
  };
  const std::string no[] = {
      "",
      "IMG_1234.jpg",
      "F6104A7F-1E56-4B94-BC0B-134733A4EB28.jpg",  // upper case
      "f6104a7f-1e56-4b94-BC0B-134733a4eb28.jpg",  // partly upper case
      "9c083fea-f8b3-11f1-abf6-02fc00000001.jpg",  // version 1
      "f6104a7f-1e56-5b94-bc0b-134733a4eb28.jpg",  // version 5
      "f6104a7f-1e56-4b94-cc0b-134733a4eb28.jpg",  // variant nibble c
      "f6104a7f-1e56-4b94-7c0b-134733a4eb28.jpg",  // variant nibble 7
      "f6104a7f1e564b94bc0b134733a4eb28.jpg",      // no dashes
      "f6104a7f-1e564-b94-bc0b-134733a4eb28.jpg",  // a dash moved
      "f6104a7f-1e56-4b94-bc0b-134733a4eb2.jpg",   // 35 characters
      "f6104a7f-1e56-4b94-bc0b-134733a4eb2g.jpg",  // not hex
      "{f6104a7f-1e56-4b94-bc0b-134733a4eb28}.jpg",
      "x" + kUuid + ".jpg",
      " " + kUuid + ".jpg",
      kUuid + "x.jpg",
      kUuid + "-1.jpg",
      kUuid + " copy.jpg",
      kUuid + ".a.jpg",  // the extension is the last "." on
      kUuid + ".jpg.out.out",
      kUuid + ".jpgtry.png",
      kUuid + ".jpgtry.jpg.out",
      kUuid + "try.jpg.jpg",
      kUuid + ".jpg.bak",
      kUuid + ".png.out.tmpx",
      kUuid + ".png.out.tmp-1",
      kUuid + ".png.tmp",
      kUuid + ".jpg.pnm",
      kUuid + ".jpg.out.pnm.tmp",
      kUuid + ".a.png.out.tmp",
      ".tmp-",
      ".tmp-12",
      ".tmp-12-",
      ".tmp--1",
      ".tmp-1-",
      ".tmp-a-1",
      ".tmp-1-2-3",
      ".tmp-1-2.jpg",
      ".tmp-+1-2",
      "tmp-1-2",
      "x.tmp-1-2",
      ".TMP-1-2",
  };
  for (const std::string& n : yes) EXPECT_TRUE(IsTemporaryName(n)) << n;
  for (const std::string& n : no) EXPECT_FALSE(IsTemporaryName(n)) << n;
}

TEST(IsPipelineOutputNameTest, Table) {
  const std::pair<std::string, bool> cases[] = {
      {kUuid + ".jpg.out", true},
      {kUuid + ".out", true},
      {kUuid + ".jpgtry.jpg", true},
      {kUuid + "try.jpg", true},
      {kUuid + ".png.out.tmp", true},
      {kUuid + ".png.out.tmp0", true},
      {kUuid + ".png.out.tmp1799012681", true},
      {kUuid + ".jpg.out.pnm", true},
      {kUuid + ".out.pnm", true},
      // A second link to a source is no output; other forms are no one's.
      {kUuid + ".jpg", false},
      {kUuid, false},
      {kUuid + ".png.out.tmpx", false},
      {kUuid + ".png.out.tmp.tmp", false},
      {kUuid + ".jpg.out.bak", false},
      {kUuid + ".jpg.out.ppm", false},
      {".tmp-1-2", false},
      {"x" + kUuid + ".jpg.out", false},
      {"F6104A7F-1E56-4B94-BC0B-134733A4EB28.jpg.out", false},
  };
  for (const auto& [name, want] : cases) {
    EXPECT_EQ(IsPipelineOutputName(name), want) << name;
  }
}

TEST(SourceLinkExtensionTest, Table) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {kUuid + ".jpg", ".jpg"},
      {kUuid + ".PNG", ".PNG"},
      {kUuid, ""},
      {kUuid + ".jpeg", ".jpeg"},
      // The codec's output (".out" also for a source without extension) and
      // attempts of the size search are not links to a source.
      {kUuid + ".out", std::nullopt},
      {kUuid + ".jpg.out", std::nullopt},
      {kUuid + ".jpgtry.jpg", std::nullopt},
      {kUuid + "try.jpg", std::nullopt},
      {".tmp-1-2", std::nullopt},
      {"x" + kUuid + ".jpg", std::nullopt},
      {"9c083fea-f8b3-11f1-abf6-02fc00000001.jpg", std::nullopt},
  };
  for (const auto& [name, want] : cases) {
    std::optional<std::string_view> got = SourceLinkExtension(name);
    ASSERT_EQ(got.has_value(), want.has_value()) << name;
    if (want) {
      EXPECT_EQ(*got, *want) << name;
    }
  }
}

// Every name made here is recognised as what it is, for every kind of
// extension an image name can have.
TEST(MadeNamesTest, AreRecognised) {
  struct Case {
    const char* image;
    const char* ext;  // what the source link keeps of the image's name
  } cases[] = {
      {"a.jpg", ".jpg"},        {"photo.JPG", ".JPG"},  {"no_extension", ""},
      {"two.dots.png", ".png"}, {".hidden", ".hidden"}, {"trailing.", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    auto link = NewSourceLinkName(c.image);
    ASSERT_TRUE(link) << link.error().text();
    EXPECT_EQ(link->size(), 36 + std::string(c.ext).size());
    EXPECT_TRUE(IsTemporaryName(*link));
    EXPECT_FALSE(IsPipelineOutputName(*link));
    EXPECT_EQ(SourceLinkExtension(*link),
              std::optional<std::string_view>(c.ext));
    const std::string out = PipelineOutputName(*link);
    EXPECT_EQ(out, *link + ".out");
    EXPECT_TRUE(IsTemporaryName(out));
    EXPECT_TRUE(IsPipelineOutputName(out));
    EXPECT_EQ(SourceLinkExtension(out), std::nullopt);
    const std::string attempt = SearchAttemptPath(*link);
    EXPECT_EQ(attempt, *link + "try.jpg");
    EXPECT_TRUE(IsTemporaryName(attempt));
    EXPECT_TRUE(IsPipelineOutputName(attempt));
    EXPECT_EQ(SourceLinkExtension(attempt), std::nullopt);
  }
  // Two runs never draw one name.
  EXPECT_NE(*NewSourceLinkName("a.jpg"), *NewSourceLinkName("a.jpg"));
  const std::string helper = NewHelperTempName();
  EXPECT_EQ(helper.rfind(".tmp-", 0), 0u) << helper;
  EXPECT_TRUE(IsTemporaryName(helper)) << helper;
  EXPECT_FALSE(IsPipelineOutputName(helper));
  EXPECT_NE(NewHelperTempName(), helper);
}

TEST(LiveTemporaryTest, OverlappingGuardsAndSpellings) {
  const std::string path = "/pics/" + kUuid + ".jpg";
  EXPECT_FALSE(IsLiveTemporary(path));
  {
    LiveTemporary a(path);
    {
      LiveTemporary b(path);
      EXPECT_TRUE(IsLiveTemporary(path));
    }
    // The first guard still holds it.
    EXPECT_TRUE(IsLiveTemporary(path));
    // A temporary is unique to its run: its folder may be spelt another way.
    EXPECT_TRUE(IsLiveTemporary("/mnt/link/../pics2/" + kUuid + ".jpg"));
    EXPECT_TRUE(IsLiveTemporary(kUuid + ".jpg"));
    // All files of the run's UUID go with it: its output and what the
    // codec programs write beside it, in any folder.
    EXPECT_TRUE(IsLiveTemporary("/pics/" + kUuid + ".jpg.out"));
    EXPECT_TRUE(IsLiveTemporary("/out/" + kUuid + ".jpg.out.tmp123"));
    EXPECT_FALSE(IsLiveTemporary("/pics/x" + kUuid + ".jpg"));
    EXPECT_FALSE(
        IsLiveTemporary("/pics/f6104a7f-1e56-4b94-bc0b-134733a4eb29.jpg.out"));
  }
  EXPECT_FALSE(IsLiveTemporary(path));

  // Other names are compared as lexically cleaned paths.
  LiveTemporary plain("/a/./b//photo.jpg");
  EXPECT_TRUE(IsLiveTemporary("/a/b/photo.jpg"));
  EXPECT_TRUE(IsLiveTemporary("/a/c/../b/photo.jpg"));
  EXPECT_FALSE(IsLiveTemporary("/c/photo.jpg"));
  EXPECT_FALSE(IsLiveTemporary("photo.jpg"));
}

TEST(LiveTemporaryTest, ConcurrentGuardsOfOnePathAndOfOwnPaths) {
  const std::string shared = "/pics/.tmp-1-1";
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string own = "/pics/.tmp-2-" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        LiveTemporary a(shared);
        // Another thread dropping its guard of the same path must not drop
        // this one's.
        if (!IsLiveTemporary(shared)) failures.fetch_add(1);
        {
          LiveTemporary b(own);
          if (!IsLiveTemporary(own)) failures.fetch_add(1);
        }
        if (IsLiveTemporary(own)) failures.fetch_add(1);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(IsLiveTemporary(shared));
}

}  // namespace
}  // namespace util
