/*
 * Checks the two properties callers of the named errors rely on, exact text and comparison by
 * identity, and then the two helpers. A table drives the checks of the named errors, another test
 * calls one accessor from several threads, and the file size test works on real files in a
 * temporary folder.
 */
#include "task/errors.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_util.h"

namespace task {
namespace {

struct NamedError {
  const base::Error& (*get)();
  const char* text;
};

// The rows hold the accessors, not the errors, so no error is created while this table is
// initialised. A new named error needs a row here to have its text and its distinctness checked.
const NamedError kNamedErrors[] = {
    {errorNotCompressed, "not compressed"},
    {errorNoBackup, "no backup"},
    {errorFormatNotSupported, "FORMAT_NOT_SUPPORTED"},
    {errorAlreadyCompressed, "ALREADY_COMPRESSED"},
    {errorRenameFilename, "RENAME_FILENAME_FAILED"},
    {errorNoQualityFound, "NO_QUALITY_FOUND"},
    {errorTargetSizeRequired, "TARGET_SIZE_REQUIRED"},
    {errorTargetSizePredictSearchNotFound,
     "TARGET_SIZE_PREDICT_SEARCH_NOT_FOUND"},
    {errorTargetSizeBinarySearchNotFound,
     "TARGET_SIZE_BINARY_SEARCH_NOT_FOUND"},
    {ErrorCompressFailed, "COMPRESS_FAILED"},
    {ErrorCompressLarger, "COMPRESS_LARGER"},
    {ErrorCompressFileFailed, "COMPRESS_FILE_FAILED"},
    {ErrorOutputPathTaken, "OUTPUT_PATH_TAKEN"},
    {ErrorOutputIsSource, "OUTPUT_IS_SOURCE"},
    {ErrorSourceChanged, "SOURCE_CHANGED"},
    {ErrorSourceGone, "SOURCE_GONE"},
    {ErrorOutputPathAppeared, "OUTPUT_PATH_APPEARED"},
    {ErrorOutputPathChanged, "OUTPUT_PATH_CHANGED"},
    {ErrorHeldByOtherService, "HELD_BY_OTHER_SERVICE"},
    {ErrorCompressWithdrawn, "COMPRESS_WITHDRAWN"},
    {ErrorAnimatedPngNotSupported, "ANIMATED_PNG_NOT_SUPPORTED"},
};

TEST(NamedErrorsTest, TextsAndIdentity) {
  for (size_t i = 0; i < std::size(kNamedErrors); ++i) {
    const NamedError& n = kNamedErrors[i];
    SCOPED_TRACE(n.text);
    EXPECT_EQ(n.get().text(), n.text);
    // Every call hands out the same value...
    EXPECT_EQ(n.get(), n.get());
    // A copy keeps the identity of its source, so an error passed or stored by value can still be
    // compared with the named one.
    base::Error copy = n.get();
    EXPECT_EQ(copy, n.get());
    // ...and a fresh error with the same text is a different error.
    EXPECT_NE(base::Error(n.text), n.get());
    // Compares each error with the others, so two names can never stand for one value: 21 rows
    // give 420 comparisons, each pair in both orders.
    for (size_t j = 0; j < std::size(kNamedErrors); ++j) {
      if (j != i) {
        EXPECT_NE(n.get(), kNamedErrors[j].get());
      }
    }
  }
}

TEST(NamedErrorsConcurrentTest, FirstUseFromManyThreadsGivesOneValue) {
  // Sized before the threads start: each one writes only its own element and the vector never
  // reallocates, so no lock is needed.
  std::vector<const base::Error*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &ErrorCompressLarger(); });
  }
  // Joining first makes the threads' writes visible to the loop that reads them.
  for (auto& t : threads) t.join();
  for (const base::Error* e : seen) EXPECT_EQ(*e, ErrorCompressLarger());
}

TEST(ErrorWithSizeTest, AppendsSizeAndMakesFreshValue) {
  struct Case {
    // A reference, so the last check in the loop looks at the named value itself and not at a
    // copy.
    const base::Error& base;
    int64_t size;
    const char* want;
  } cases[] = {
      {errorTargetSizePredictSearchNotFound(), 0,
       "TARGET_SIZE_PREDICT_SEARCH_NOT_FOUND,0"},
      {errorTargetSizeBinarySearchNotFound(), 1048576,
       "TARGET_SIZE_BINARY_SEARCH_NOT_FOUND,1048576"},
      {errorTargetSizeBinarySearchNotFound(), -5,
       "TARGET_SIZE_BINARY_SEARCH_NOT_FOUND,-5"},
      {ErrorCompressLarger(), INT64_MAX, "COMPRESS_LARGER,9223372036854775807"},
  };
  // Zero, a negative size and the largest int64_t are printed as they are; the helper applies no
  // range check.
  for (const Case& c : cases) {
    base::Error e = errorWithSize(c.base, c.size);
    EXPECT_EQ(e.text(), c.want);
    EXPECT_NE(e, c.base);
    // Even two calls with the same arguments give different errors.
    EXPECT_NE(e, errorWithSize(c.base, c.size));
    // The named value keeps its own text.
    EXPECT_EQ(c.base.text().find(','), std::string::npos);
  }
}

TEST(GetFileSizeTest, SizesAndErrors) {
  testing_util::ScopedTempDir dir;
  testing_util::WriteFileOrDie(dir.Join("empty"), "");
  testing_util::WriteFileOrDie(dir.Join("five"), "12345");

  auto empty = getFileSize(dir.Join("empty"));
  // Size 0 has to arrive as a success; stopping here also keeps the next line from reading a value
  // that is not there.
  ASSERT_TRUE(empty.has_value()) << empty.error().text();
  EXPECT_EQ(*empty, 0);

  auto five = getFileSize(dir.Join("five"));
  ASSERT_TRUE(five.has_value());
  EXPECT_EQ(*five, 5);

  const std::string missing = dir.Join("missing");
  auto gone = getFileSize(missing);
  ASSERT_FALSE(gone.has_value());
  // The text names the operation, then the path, then the system's reason.
  EXPECT_EQ(gone.error().text(),
            "stat " + missing + ": " + testing_util::NotFoundText());
  // The fallback for callers that need a number: a missing file then counts as 0 bytes, just like
  // an empty one.
  EXPECT_EQ(gone.value_or(0), 0);
}

}  // namespace
}  // namespace task
