#include "img/thumbnail.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "img/decode.h"
#include "img/png_encoder.h"
#include "platform/files.h"
#include "platform/test_fixtures.h"
#include "testing/test_jpeg.h"
#include "testing/test_util.h"

namespace img {
namespace {

using testing_util::EncodeTestJpeg;
using testing_util::ReadFileOrDie;
using testing_util::ScopedTempDir;
using testing_util::TestDataPath;
using testing_util::WriteFileOrDie;

// An RGB picture with some structure, as PNG bytes.
std::string TestPng(int width, int height) {
  Image image;
  image.width = width;
  image.height = height;
  image.model = PixelModel::kRGB;
  image.pix.resize(static_cast<size_t>(width) * height * 3);
  for (size_t i = 0; i < image.pix.size(); i++) image.pix[i] = i * 31 % 251;
  base::Result<std::string> png = PNGImageToBytes(image);
  EXPECT_TRUE(png);
  return png ? *png : "";
}

std::string Truncated(const std::string& bytes) {
  return bytes.substr(0, bytes.size() / 2);
}

uint32_t Crc32(std::string_view data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & -(crc & 1));
  }
  return ~crc;
}

void PutBigEndian(std::string& s, size_t pos, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; i++) {
    s[pos + i] = static_cast<char>(v >> (8 * (bytes - 1 - i)));
  }
}

// A tiny file whose header claims width x height: the frame header of a JPEG
// or the IHDR chunk of a PNG (with its checksum made to match).
std::string ClaimSize(std::string bytes, int width, int height) {
  if (bytes.compare(1, 3, "PNG") == 0) {
    PutBigEndian(bytes, 16, width, 4);
    PutBigEndian(bytes, 20, height, 4);
    PutBigEndian(bytes, 29, Crc32(std::string_view(bytes).substr(12, 17)), 4);
    return bytes;
  }
  const size_t sof = bytes.find("\xFF\xC0");
  EXPECT_NE(sof, std::string::npos);
  PutBigEndian(bytes, sof + 5, height, 2);
  PutBigEndian(bytes, sof + 7, width, 2);
  return bytes;
}

void PutLittleEndian(std::string& s, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; i++) s.push_back(static_cast<char>(v >> (8 * i)));
}

// jpeg with an EXIF block right after SOI whose IFD1 stores thumb.
std::string WithExifThumbnail(const std::string& jpeg,
                              const std::string& thumb) {
  std::string tiff = "II*";
  tiff.push_back('\0');
  PutLittleEndian(tiff, 8, 4);  // IFD0
  const auto entry = [&](uint16_t tag, uint16_t type, uint32_t value) {
    PutLittleEndian(tiff, tag, 2);
    PutLittleEndian(tiff, type, 2);
    PutLittleEndian(tiff, 1, 4);
    PutLittleEndian(tiff, value, 4);
  };
  PutLittleEndian(tiff, 1, 2);
  entry(0x0112, 3, 1);           // Orientation
  PutLittleEndian(tiff, 26, 4);  // IFD1
  PutLittleEndian(tiff, 2, 2);
  entry(0x0201, 4, 56);  // thumbnail offset: right after IFD1
  entry(0x0202, 4, static_cast<uint32_t>(thumb.size()));
  PutLittleEndian(tiff, 0, 4);
  tiff += thumb;
  std::string app1 = "\xFF\xE1";
  const size_t length = 2 + 6 + tiff.size();
  app1.push_back(static_cast<char>(length >> 8));
  app1.push_back(static_cast<char>(length & 0xFF));
  app1.append("Exif\0\0", 6);
  return jpeg.substr(0, 2) + app1 + tiff + jpeg.substr(2);
}

class ThumbnailTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = dir_.Join(name);
    WriteFileOrDie(path, bytes);
    return path;
  }
  ScopedTempDir dir_;
};

TEST_F(ThumbnailTest, MakesThumbnailsOfEachKind) {
  struct Case {
    const char* what;
    std::string path;
    int want_w, want_h;
  } cases[] = {
      // The stored EXIF thumbnail, taken as it is (the library would make
      // 100x68 of this picture).
      {"jpeg with exif thumbnail",
       TestDataPath("thumbs/tiny_canon_40d_100x68.jpg"), 68, 46},
      {"generated exif thumbnail",
       Write("e.jpg", WithExifThumbnail(EncodeTestJpeg(800, 600),
                                        EncodeTestJpeg(160, 120))),
       160, 120},
      // A stored thumbnail claiming 30 megapixels is passed over.
      {"oversized exif thumbnail",
       Write("o.jpg",
             WithExifThumbnail(EncodeTestJpeg(800, 600),
                               ClaimSize(EncodeTestJpeg(16, 16), 6000, 5000))),
       120, 90},
      // No EXIF block: the library makes it.
      {"jpeg 4000x3000", Write("l.jpg", EncodeTestJpeg(4000, 3000)), 120, 90},
      {"jpeg 3000x4000", Write("p.jpg", EncodeTestJpeg(3000, 4000)), 90, 120},
      {"jpeg 100x80", Write("s.jpg", EncodeTestJpeg(100, 80)), 100, 80},
      {"grey jpeg", Write("g.jpg", EncodeTestJpeg(640, 480, 1)), 120, 90},
      {"png 300x100", Write("w.png", TestPng(300, 100)), 120, 40},
      {"gif 50x50", TestDataPath("thumbs/small_50x50.gif"), 50, 50},
      // Exactly at the pixel limit.
      {"jpeg 5120x5120", Write("limit.jpg", EncodeTestJpeg(5120, 5120, 1, 50)),
       120, 120},
      // Paths outside ASCII reach the library unchanged.
      {"chinese name", Write("中文照片.jpg", EncodeTestJpeg(400, 300)), 120,
       90},
      {"emoji name", Write("emoji_😀.jpg", EncodeTestJpeg(300, 400)), 90, 120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    base::Result<Image> thumb = MakeThumbnail(c.path);
    ASSERT_TRUE(thumb) << thumb.error().text();
    EXPECT_EQ(thumb->width, c.want_w);
    EXPECT_EQ(thumb->height, c.want_h);
    EXPECT_EQ(thumb->pix.size(), static_cast<size_t>(thumb->width) *
                                     thumb->height * thumb->Channels());
  }
}

TEST_F(ThumbnailTest, RefusesPicturesAboveThePixelLimit) {
  // Headers only: the pixels are never decoded, so tiny files serve.
  const std::string cases[] = {
      Write("big.jpg", ClaimSize(EncodeTestJpeg(16, 16), 6000, 5000)),
      Write("big.png", ClaimSize(TestPng(4, 4), 6000, 5000)),
      Write("one_more.jpg", ClaimSize(EncodeTestJpeg(16, 16), 5121, 5120)),
      Write("huge.png", ClaimSize(TestPng(4, 4), 100000, 100000)),
  };
  for (const std::string& path : cases) {
    SCOPED_TRACE(path);
    base::Result<Image> thumb = MakeThumbnail(path);
    ASSERT_FALSE(thumb);
    EXPECT_EQ(thumb.error(), ErrNoThumbnail());
    EXPECT_EQ(thumb.error().text(), "image should not produce thumbnail");
  }
}

TEST_F(ThumbnailTest, ReportsErrors) {
  const std::string jpeg = EncodeTestJpeg(800, 600);
  struct Case {
    const char* what;
    std::string path;
    std::string want_error;  // exact text, or empty for any error
  } cases[] = {
      {"bmp", TestDataPath("thumbs/real.bmp"), ""},
      {"missing file", dir_.Join("gone.jpg"), ""},
      {"empty file", Write("empty.jpg", ""), ""},
      {"truncated jpeg", Write("cut.jpg", Truncated(jpeg)),
       "Epeg encode error"},
      {"truncated png", Write("cut.png", Truncated(TestPng(300, 200))), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    base::Result<Image> thumb = MakeThumbnail(c.path);
    ASSERT_FALSE(thumb);
    EXPECT_NE(thumb.error(), ErrNoThumbnail());
    EXPECT_FALSE(thumb.error().text().empty());
    if (!c.want_error.empty()) {
      EXPECT_EQ(thumb.error().text(), c.want_error);
    }
  }
}

TEST_F(ThumbnailTest, ResizeFitsIntoTheSquare) {
  struct Case {
    int w, h, want_w, want_h;
  } cases[] = {
      {300, 100, 120, 40}, {10, 1000, 1, 120},   {1000, 10, 120, 1},
      {50, 50, 50, 50},    {120, 120, 120, 120}, {121, 121, 120, 120},
      {120, 500, 28, 120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
    base::Result<Image> thumb =
        ThumbnailByResize(Write("in.png", TestPng(c.w, c.h)));
    ASSERT_TRUE(thumb) << thumb.error().text();
    EXPECT_EQ(thumb->width, c.want_w);
    EXPECT_EQ(thumb->height, c.want_h);
  }
}

TEST_F(ThumbnailTest, ResizeKeepsSmallPicturesUnchanged) {
  const std::string path = Write("small.png", TestPng(50, 40));
  base::Result<Image> decoded = openImage(path);
  base::Result<Image> thumb = ThumbnailByResize(path);
  ASSERT_TRUE(decoded && thumb);
  EXPECT_EQ(thumb->pix, decoded->pix);
}

TEST_F(ThumbnailTest, ResizeSaysWhenDecodingFails) {
  ::testing::internal::CaptureStdout();
  base::Result<Image> thumb =
      ThumbnailByResize(Write("bad.png", Truncated(TestPng(300, 200))));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "decode failed\n");
  EXPECT_FALSE(thumb);
}

TEST_F(ThumbnailTest, ExifPathNeedsAStoredThumbnail) {
  base::Result<Image> stored =
      ThumbnailByExif(TestDataPath("thumbs/tiny_canon_40d_100x68.jpg"));
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(stored->width, 68);
  EXPECT_EQ(stored->height, 46);
  EXPECT_FALSE(ThumbnailByExif(Write("plain.jpg", EncodeTestJpeg(64, 64))));
  EXPECT_FALSE(ThumbnailByExif(dir_.Join("gone.jpg")));
}

TEST_F(ThumbnailTest, JpegWithoutItsFinalMarkerGetsItsThumbnail) {
  // A camera JPEG without an EXIF thumbnail: the library makes it. Lacking
  // only the EOI marker, all its pixel data are there; cut at 60 % they are
  // not.
  const std::string whole = ReadFileOrDie(
      TestDataPath("thumbs/small_kodak_dc210_640x480_mm_nothumb.jpg"));
  base::Result<Image> want = MakeThumbnail(Write("whole.jpg", whole));
  ASSERT_TRUE(want) << want.error().text();
  EXPECT_EQ(std::make_pair(want->width, want->height), std::make_pair(120, 90));

  base::Result<Image> no_eoi =
      MakeThumbnail(Write("no_eoi.jpg", whole.substr(0, whole.size() - 2)));
  ASSERT_TRUE(no_eoi) << no_eoi.error().text();
  EXPECT_EQ(no_eoi->pix, want->pix);

  base::Result<Image> cut =
      MakeThumbnail(Write("cut.jpg", whole.substr(0, whole.size() * 6 / 10)));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text(), "Epeg encode error");
}

TEST_F(ThumbnailTest, ConcurrentProgramStartsDoNotInheritTheExifRead) {
  // The file is a named pipe: ThumbnailByExif holds it open until this
  // thread has written, so its descriptor can be inspected meanwhile.
  const std::string fifo = dir_.Join("photo.jpg");
  if (auto e = platform::testing::MakeFifo(fifo)) {
    GTEST_SKIP() << "no named pipes here: " << e->text;
  }
  std::thread reader([&] { (void)ThumbnailByExif(fifo); });
  // Opened for reading too, so that the open does not wait for the reader.
  auto writer = platform::File::OpenForUpdate(fifo);
  ASSERT_TRUE(writer);
  // The writer's descriptor and, once it has opened, the reader's.
  std::vector<platform::testing::OpenFile> open;
  for (int i = 0; i < 1000 && open.size() < 2; i++) {
    auto now = platform::testing::OpenFilesOn(fifo);
    ASSERT_TRUE(now) << now.error().text;
    open = *now;
    if (open.size() < 2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  const std::string bytes =
      ReadFileOrDie(TestDataPath("thumbs/tiny_canon_40d_100x68.jpg"));
  EXPECT_FALSE(writer->WriteAll(bytes));
  writer->Close();
  reader.join();
  ASSERT_EQ(open.size(), 2u);
  for (const auto& f : open) EXPECT_FALSE(f.inherited) << f.descriptor;
}

}  // namespace
}  // namespace img
