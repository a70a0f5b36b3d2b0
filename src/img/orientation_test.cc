#include "img/orientation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace img {
namespace {

// A 3x2 picture whose pixels are the letters
//   a b c
//   d e f
// each sample of a pixel being its letter plus the sample's index, so that
// a sample moved on its own shows too.
Image Letters(PixelModel model) {
  Image im;
  im.width = 3;
  im.height = 2;
  im.model = model;
  const int c = ChannelsOf(model);
  for (char letter : std::string("abcdef")) {
    for (int s = 0; s < c; ++s) im.pix.push_back(uint8_t(letter + s));
  }
  if (model == PixelModel::kPalette) im.palette.assign(128, {1, 2, 3, 4});
  return im;
}

// The rows of a picture as letters; "?" for a pixel whose samples are not
// one letter's.
std::vector<std::string> Rows(const Image& im) {
  const int c = im.Channels();
  std::vector<std::string> rows;
  for (int y = 0; y < im.height; ++y) {
    std::string row;
    for (int x = 0; x < im.width; ++x) {
      const uint8_t* p = &im.pix[size_t((y * im.width + x) * c)];
      bool same = true;
      for (int s = 1; s < c; ++s) same = same && p[s] == p[0] + s;
      row.push_back(same ? char(p[0]) : '?');
    }
    rows.push_back(row);
  }
  return rows;
}

TEST(ApplyOrientation, EveryOrientationPutsEachPixelWhereViewersShowIt) {
  struct Case {
    int orientation;
    std::vector<std::string> shown;
  } cases[] = {
      {1, {"abc", "def"}},      // as stored
      {2, {"cba", "fed"}},      // mirrored left to right
      {3, {"fed", "cba"}},      // half a turn
      {4, {"def", "abc"}},      // mirrored top to bottom
      {5, {"ad", "be", "cf"}},  // stored row 0 is the left column
      {6, {"da", "eb", "fc"}},  // a quarter turn clockwise
      {7, {"fc", "eb", "da"}},  // stored row 0 is the right column, upwards
      {8, {"cf", "be", "ad"}},  // a quarter turn anticlockwise
  };
  for (PixelModel model :
       {PixelModel::kRGB, PixelModel::kGray, PixelModel::kRGBA,
        PixelModel::kGrayAlpha, PixelModel::kPalette}) {
    for (const Case& c : cases) {
      SCOPED_TRACE("orientation " + std::to_string(c.orientation) +
                   ", channels " + std::to_string(ChannelsOf(model)));
      const Image source = Letters(model);
      auto out = ApplyOrientation(source, c.orientation);
      ASSERT_TRUE(out.has_value()) << out.error().text();
      EXPECT_EQ(out->width, int(c.shown[0].size()));
      EXPECT_EQ(out->height, int(c.shown.size()));
      EXPECT_EQ(out->model, model);
      EXPECT_EQ(out->palette, source.palette);
      EXPECT_TRUE(IsValidImage(*out));
      EXPECT_EQ(Rows(*out), c.shown);
    }
  }
}

TEST(ApplyOrientation, RefusesUnknownOrientationsAndInvalidPictures) {
  for (int bad : {0, 9, -1, 65535}) {
    EXPECT_FALSE(ApplyOrientation(Letters(PixelModel::kRGB), bad).has_value())
        << bad;
  }
  Image cut = Letters(PixelModel::kRGB);
  cut.pix.pop_back();
  EXPECT_FALSE(ApplyOrientation(cut, 6).has_value());
}

}  // namespace
}  // namespace img
