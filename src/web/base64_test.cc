#include "web/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace web {
namespace {

TEST(Base64Test, KnownVectorsRoundTrip) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\xff\xfe\x80", 4), "AP/+gA=="},
  };
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(Base64Encode(plain), text);
    auto decoded = Base64Decode(text);
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(*decoded, plain);
  }
}

TEST(Base64Test, ConcatenatedPaddedBlocksDecode) {
  auto decoded = Base64Decode("Zg==Zm8=Zm9v");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, "ffofoo");
}

TEST(Base64Test, BadInputNamesThePosition) {
  const std::pair<std::string, std::string> cases[] = {
      {"Zm9", "illegal base64 data at input byte 0"},
      {"Zm9vY", "illegal base64 data at input byte 4"},
      {"Zm 9", "illegal base64 data at input byte 2"},
      {"Zm-9", "illegal base64 data at input byte 2"},
      {"=Zm9", "illegal base64 data at input byte 0"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zm=v", "illegal base64 data at input byte 3"},
      {"Zm9v\n", "illegal base64 data at input byte 4"},
  };
  for (const auto& [text, error] : cases) {
    auto decoded = Base64Decode(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error().text(), error);
  }
}

}  // namespace
}  // namespace web
