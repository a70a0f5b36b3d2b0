#include "web/assets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace web {
namespace {

uint32_t Be32(const std::string& s, size_t at) {
  return (uint32_t{static_cast<uint8_t>(s[at])} << 24) |
         (uint32_t{static_cast<uint8_t>(s[at + 1])} << 16) |
         (uint32_t{static_cast<uint8_t>(s[at + 2])} << 8) |
         uint32_t{static_cast<uint8_t>(s[at + 3])};
}

// Chunk type -> chunk data, in file order of first appearance.
std::vector<std::pair<std::string, std::string>> Chunks(
    const std::string& png) {
  std::vector<std::pair<std::string, std::string>> chunks;
  size_t at = 8;
  while (at + 12 <= png.size()) {
    const uint32_t n = Be32(png, at);
    if (at + 12 + n > png.size()) break;
    chunks.emplace_back(png.substr(at + 4, 4), png.substr(at + 8, n));
    at += 12 + n;
  }
  return chunks;
}

TEST(AssetsTest, PlaceholderIsTheDescribedPicture) {
  const base::Result<std::string> png = FSByte(false, kNoThumbnailAsset);
  ASSERT_TRUE(png.has_value());
  ASSERT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
  std::map<std::string, std::string> chunks;
  std::vector<std::string> order;
  for (auto& [type, data] : Chunks(*png)) {
    order.push_back(type);
    chunks.emplace(type, data);
  }
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.front(), "IHDR");
  EXPECT_EQ(order.back(), "IEND");
  const std::string& ihdr = chunks["IHDR"];
  ASSERT_EQ(ihdr.size(), 13u);
  EXPECT_EQ(Be32(ihdr, 0), 205u);
  EXPECT_EQ(Be32(ihdr, 4), 205u);
  EXPECT_EQ(ihdr[8], 8);  // bit depth
  EXPECT_EQ(ihdr[9], 3);  // indexed colour
  EXPECT_EQ(chunks.count("gAMA"), 1u);
  EXPECT_EQ(chunks.count("sRGB"), 1u);
  const std::string& plte = chunks["PLTE"];
  ASSERT_EQ(plte.size(), 17u * 3);
  for (size_t i = 0; i < 17; ++i) {
    EXPECT_EQ(plte[3 * i], plte[3 * i + 1]) << "entry " << i << " is grey";
    EXPECT_EQ(plte[3 * i], plte[3 * i + 2]) << "entry " << i << " is grey";
  }
}

TEST(AssetsTest, NamesAreNormalisedLexically) {
  const std::string png = *FSByte(false, kNoThumbnailAsset);
  for (const char* name : {"//no-thumbnail.png", "/./no-thumbnail.png",
                           "/x/../no-thumbnail.png", "/../no-thumbnail.png"}) {
    const auto bytes = FSByte(false, name);
    ASSERT_TRUE(bytes.has_value()) << name;
    EXPECT_EQ(*bytes, png) << name;
  }
  for (const char* name :
       {"no-thumbnail.png", "/No-Thumbnail.png", "/no-thumbnail.png/x",
        "/missing.png", "", "../no-thumbnail.png"}) {
    const auto bytes = FSByte(false, name);
    ASSERT_FALSE(bytes.has_value()) << name;
    EXPECT_THAT(bytes.error().text(),
                ::testing::HasSubstr("file does not exist"));
  }
}

TEST(AssetsTest, ConcurrentFirstCallsDecodeOnce) {
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<std::string> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      got[i] = FSByte(false, kNoThumbnailAsset).value();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(AssetDecodingsForTesting(), 1);
  for (const std::string& bytes : got) EXPECT_EQ(bytes, got[0]);
  EXPECT_FALSE(got[0].empty());
}

}  // namespace
}  // namespace web
