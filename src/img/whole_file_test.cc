#include "img/whole_file.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/files.h"
#include "testing/test_gif.h"
#include "testing/test_util.h"

namespace img {
namespace {

using testing_util::ScopedTempDir;
using testing_util::WriteFileOrDie;

const std::string kSig("\x89PNG\r\n\x1a\n", 8);
const std::string kIend("\0\0\0\0IEND\xae\x42\x60\x82", 12);

std::string Jpeg(size_t n) {
  return "\xff\xd8" + std::string(n - 4, 'j') + "\xff\xd9";
}
std::string Png(size_t n) {
  return kSig + std::string(n - kSig.size() - kIend.size(), 'p') + kIend;
}
// A RIFF header whose size field says riff.
std::string Webp(size_t n, uint32_t riff) {
  std::string b =
      "RIFF" + std::string(4, '\0') + "WEBP" + std::string(n - 12, 'w');
  for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<char>(riff >> (8 * i));
  return b;
}

struct Case {
  const char* label;
  WholeKind kind;
  std::string bytes;
  bool ends_whole;       // by its ends
  bool structure_whole;  // by the structure check of a file
};

std::vector<Case> Cases() {
  const std::string gif = testing_util::WholeGifOfSize(60);
  // Cut after a 0x3B byte inside the image data: whole by its ends only.
  std::string cut_gif = gif.substr(0, 40);
  cut_gif.back() = ';';
  return {
      {"whole JPEG", WholeKind::kJpeg, Jpeg(10), true, true},
      {"shortest JPEG", WholeKind::kJpeg, Jpeg(4), true, true},
      {"JPEG without EOI", WholeKind::kJpeg, Jpeg(10).substr(0, 9), false,
       false},
      {"JPEG without SOI", WholeKind::kJpeg, Jpeg(10).substr(1), false, false},
      {"whole PNG", WholeKind::kPng, Png(100), true, true},
      {"shortest PNG", WholeKind::kPng, Png(32), true, true},
      {"PNG cut before IEND", WholeKind::kPng, Png(100).substr(0, 90), false,
       false},
      {"PNG without signature", WholeKind::kPng, "x" + Png(100).substr(1),
       false, false},
      {"whole GIF", WholeKind::kGif, gif, true, true},
      {"GIF cut before the trailer", WholeKind::kGif, gif.substr(0, 40), false,
       false},
      {"GIF cut after a 0x3B byte", WholeKind::kGif, cut_gif, true, false},
      {"whole WebP", WholeKind::kWebp, Webp(40, 32), true, true},
      {"WebP cut short", WholeKind::kWebp, Webp(40, 32).substr(0, 30), false,
       false},
      {"WebP with a wrong size", WholeKind::kWebp, Webp(40, 40), false, false},
      {"empty", WholeKind::kJpeg, "", false, false},
  };
}

TEST(WholeFileTest, BytesAndFilesByTheirEnds) {
  ScopedTempDir dir;
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(LooksWhole(c.kind, c.bytes), c.ends_whole);
    const std::string path = dir.Join("f");
    WriteFileOrDie(path, c.bytes);
    auto file = platform::File::OpenForReading(path);
    ASSERT_TRUE(file.has_value());
    for (bool structure : {false, true}) {
      auto found = CheckWholeFile(*file, path, c.kind, structure);
      ASSERT_TRUE(found.has_value()) << found.error().text();
      EXPECT_EQ(found->size, c.bytes.size());
      EXPECT_EQ(found->whole, structure ? c.structure_whole : c.ends_whole);
      // Only the block walk says why.
      EXPECT_EQ(found->why.has_value(), structure &&
                                            c.kind == WholeKind::kGif &&
                                            !c.bytes.empty() && !found->whole);
    }
  }
}

TEST(WholeFileTest, KindsByFormatName) {
  EXPECT_EQ(WholeKindOf("jpg"), WholeKind::kJpeg);
  EXPECT_EQ(WholeKindOf("png"), WholeKind::kPng);
  EXPECT_EQ(WholeKindOf("gif"), WholeKind::kGif);
  EXPECT_EQ(WholeKindOf("webp"), WholeKind::kWebp);
  EXPECT_EQ(WholeKindOf("webp_lossy"), std::nullopt);
  EXPECT_STREQ(WholeKindName(WholeKind::kWebp), "WebP");
}

}  // namespace
}  // namespace img
