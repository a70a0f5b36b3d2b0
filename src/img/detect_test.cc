#include "img/detect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "img/image_test_util.h"
#include "testing/log_capture.h"
#include "testing/test_util.h"

namespace img {
namespace {

using ::testing::HasSubstr;
using testing_util::ScopedTempDir;
using testing_util::WriteFileOrDie;

TEST(DetectFormat, BytesTable) {
  struct Case {
    std::string bytes, want;
  } cases[] = {
      {"\xFF\xD8\xFF", "jpg"},  // two bytes are enough for JPEG
      {"\xFF\xD8", "jpg"},
      {"BM\x36\x00", "bmp"},
      {"\x89PNG\r\n\x1A\n", "png"},
      {"\x89PNGxxxx", "png"},  // damaged rest of the signature
      {"GIF87a", "gif"},
      {"GIF89a", "gif"},
      {"GIF8", "gif"},
      {"GIF7", ""},
      {"\x89PN", ""},
      {"\xFF", ""},
      {"", ""},
      {"RIFF\0\0\0\0WEBP", ""},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(DetectBytesFormat(tc.bytes), tc.want) << tc.bytes;
  }
}

TEST(DetectFormat, Files) {
  ScopedTempDir dir;
  WriteFileOrDie(dir.Join("three"), "\xFF\xD8\xFF");
  WriteFileOrDie(dir.Join("empty"), "");
  struct Case {
    std::string path, want;
  } cases[] = {
      {dir.Join("three"), ""},  // fewer than 4 bytes read: no error
      {dir.Join("empty"), ""},
      {Fixture("tiny_canon_40d_100x68.jpg"), "jpg"},
      {Fixture("basn6a08.png"), "png"},
      {Fixture("small_50x50.gif"), "gif"},
      {Fixture("real.bmp"), "bmp"},
  };
  for (const Case& tc : cases) {
    auto got = DetectFileFormat(tc.path);
    ASSERT_TRUE(got) << tc.path;
    EXPECT_EQ(*got, tc.want) << tc.path;
  }
}

TEST(DetectFormat, MissingFileLogsAndFails) {
  testing_util::ScopedLogCapture log;
  auto got = DetectFileFormat("/nonexistent/a.png");
  const std::vector<std::string> lines = log.Lines();
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().text(), HasSubstr("/nonexistent/a.png"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("!!!DetectFileFormat " + got.error().text()));
}

}  // namespace
}  // namespace img
