#include "task/cache_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace task {
namespace {

TEST(CacheNamesTest, RunIdsSortByStartTimeAndUseOneLetterCase) {
  const std::string a = RunIdFor(1700000000, 0);
  const std::string b = RunIdFor(1700000001, ~uint64_t{0});
  const std::string c = RunIdFor(int64_t{1} << 34, 12345);
  for (const std::string& id : {a, b, c}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(id.size(), kRunIdLength);
    EXPECT_TRUE(IsRunId(id));
  }
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_NE(NewRunId(), NewRunId());
}

TEST(CacheNamesTest, NamesOfOneRunAreFixedLengthAndRecognized) {
  const std::string run = RunIdFor(1700000000, 99);
  for (uint64_t n : {uint64_t{0}, uint64_t{1}, uint64_t{31}, uint64_t{32},
                     kNamesPerRun - 1}) {
    SCOPED_TRACE(n);
    const std::string kept = KeptName(run, n);
    EXPECT_EQ(kept.size(), kKeptNameLength);
    EXPECT_TRUE(IsKeptName(kept));
    EXPECT_FALSE(IsIndexName(kept));
    EXPECT_TRUE(IsIndexName(IndexName(run, n)));
    EXPECT_FALSE(IsKeptName(IndexName(run, n)));
    EXPECT_EQ(RunOfThumbnail(ThumbnailName(run, n)), run);
  }
  EXPECT_LT(KeptName(run, 31), KeptName(run, 32));
  EXPECT_EQ(RunOfMarker(RunMarkerName(run)), run);
  EXPECT_EQ(RunOfMarker(NewRunMarkerName(run)), "");
}

TEST(CacheNamesTest, OnlyOwnNamesAreRecognized) {
  const std::vector<std::string> notKept = {
      "",
      "photo.jpg",
      "0123456789abcdef-0000000x",  // one too long
      "0123456789abcdef-000000",    // one too short
      "0123456789ABCDEF-0000000",   // upper case
      "0123456789abcdefw0000000",   // no dash
      "0123456789abcdew-0000000",   // 'w' is no base-32 digit
      "0123456789abcdef-0000000.index",
      "YWJj",  // an older scheme's name
      "../3456789abcdef-0000000",
  };
  for (const std::string& name : notKept) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(IsKeptName(name));
  }
  EXPECT_TRUE(IsKeptName("0123456789abcdef-0000000"));
  EXPECT_EQ(RunOfThumbnail("0123456789abcdef-0000000.PNG"), "");
  EXPECT_EQ(RunOfThumbnail("0123456789abcdef-0000000"), "");
  EXPECT_EQ(RunOfMarker("0123456789abcdeF.run"), "");
}

}  // namespace
}  // namespace task
