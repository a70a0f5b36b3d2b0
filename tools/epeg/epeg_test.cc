// Tests of the thumbnail library through its C entry points.
#include "epeg.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include "gtest/gtest.h"
#include "platform/files.h"
#include "platform/path_rules.h"
#include "platform/test_fixtures.h"
#include "testing/test_jpeg.h"
#include "testing/test_util.h"

namespace {

using testing_util::ReadFileOrDie;
using testing_util::ScopedTempDir;
using testing_util::TestDataPath;
using testing_util::WriteFileOrDie;

struct Pixel {
  uint8_t r, g, b;
};
using Pattern = std::function<Pixel(int x, int y)>;

Pixel Gradient(int x, int y) {
  return {static_cast<uint8_t>(x * 7), static_cast<uint8_t>(y * 3), 128};
}

// Fixtures of any size cost no disk space: they are encoded in memory.
std::string EncodeJpeg(int width, int height, int components,
                       const Pattern& pattern, int quality = 90,
                       bool progressive = false) {
  return testing_util::EncodeJpeg(
      width, height, components,
      [&pattern](int x, int y) {
        const Pixel p = pattern(x, y);
        return testing_util::Samples{p.r, p.g, p.b, 0};
      },
      quality, progressive);
}

struct Decoded {
  int width = 0, height = 0, components = 0;
  std::vector<uint8_t> pix;
  Pixel At(int x, int y) const {
    const uint8_t* p = &pix[(static_cast<size_t>(y) * width + x) * components];
    return components == 1 ? Pixel{p[0], p[0], p[0]} : Pixel{p[0], p[1], p[2]};
  }
};

Decoded DecodeJpeg(const std::string& bytes) {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()),
               bytes.size());
  jpeg_read_header(&cinfo, TRUE);
  jpeg_start_decompress(&cinfo);
  Decoded d;
  d.width = cinfo.output_width;
  d.height = cinfo.output_height;
  d.components = cinfo.output_components;
  d.pix.resize(static_cast<size_t>(d.width) * d.height * d.components);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW r = &d.pix[static_cast<size_t>(cinfo.output_scanline) * d.width *
                        d.components];
    jpeg_read_scanlines(&cinfo, &r, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return d;
}

// Opens path, encodes to memory at the given size and quality, and returns
// the bytes (empty on any failure; *encode_rc gets epeg_encode's result).
std::string EncodeToMemory(const std::string& path, int w, int h,
                           int quality = 75, int* encode_rc = nullptr) {
  epeg_image* im = epeg_file_open(path.c_str());
  if (!im) return "";
  epeg_decode_size_set(im, w, h);
  epeg_quality_set(im, quality);
  unsigned char* data = nullptr;
  int size = 0;
  epeg_memory_output_set(im, &data, &size);
  const int rc = epeg_encode(im);
  if (encode_rc) *encode_rc = rc;
  epeg_close(im);
  // The buffer belongs to the caller and outlives the handle.
  std::string out;
  if (rc == 0 && data) out.assign(reinterpret_cast<char*>(data), size);
  epeg_memory_free(data);
  return out;
}

class EpegTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = dir_.Join(name);
    WriteFileOrDie(path, bytes);
    return path;
  }
  ScopedTempDir dir_;
};

TEST_F(EpegTest, EncodesExactRequestedSize) {
  struct Case {
    int src_w, src_h, components, out_w, out_h;
  } cases[] = {
      {4000, 3000, 3, 120, 90},  // DCT scale 1/8 leaves 500x375
      {3000, 4000, 3, 90, 120},
      {1000, 1000, 3, 120, 120},
      {100, 80, 3, 100, 80},    // same size: no resampling
      {800, 600, 3, 400, 300},  // exactly the 4/8 DCT scale
      {640, 480, 3, 641, 481},  // enlarging
      {333, 77, 3, 1, 1},
      {500, 400, 1, 50, 40},    // greyscale stays greyscale
      {300, 200, 4, 150, 100},  // CMYK comes out as RGB
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.src_w << "x" << c.src_h << " -> "
                                    << c.out_w << "x" << c.out_h);
    const std::string path =
        Write("src.jpg", EncodeJpeg(c.src_w, c.src_h, c.components, Gradient));
    epeg_image* im = epeg_file_open(path.c_str());
    ASSERT_NE(im, nullptr);
    int w = 0, h = 0;
    EXPECT_EQ(epeg_size_get(im, &w, &h), 0);
    EXPECT_EQ(w, c.src_w);
    EXPECT_EQ(h, c.src_h);
    epeg_close(im);

    const std::string out = EncodeToMemory(path, c.out_w, c.out_h);
    ASSERT_FALSE(out.empty());
    const Decoded d = DecodeJpeg(out);
    EXPECT_EQ(d.width, c.out_w);
    EXPECT_EQ(d.height, c.out_h);
    EXPECT_EQ(d.components, c.components == 1 ? 1 : 3);
  }
}

TEST_F(EpegTest, KeepsThePictureInPlace) {
  // Left half red, right half blue, a green band at the bottom: a mirrored,
  // shifted or channel-swapped result shows at these sample points.
  const Pattern halves = [](int x, int y) -> Pixel {
    if (y >= 2700) return {0, 255, 0};
    return x < 2000 ? Pixel{255, 0, 0} : Pixel{0, 0, 255};
  };
  const std::string path =
      Write("halves.jpg", EncodeJpeg(4000, 3000, 3, halves));
  const Decoded d = DecodeJpeg(EncodeToMemory(path, 120, 90, 95));
  ASSERT_EQ(d.width, 120);
  const struct {
    int x, y;
    Pixel want;
  } samples[] = {
      {10, 10, {255, 0, 0}}, {110, 10, {0, 0, 255}}, {60, 88, {0, 255, 0}}};
  for (const auto& s : samples) {
    const Pixel p = d.At(s.x, s.y);
    SCOPED_TRACE(testing::Message() << "at " << s.x << "," << s.y);
    EXPECT_NEAR(p.r, s.want.r, 40);
    EXPECT_NEAR(p.g, s.want.g, 40);
    EXPECT_NEAR(p.b, s.want.b, 40);
  }
}

TEST_F(EpegTest, QualityChangesSize) {
  const Pattern noise = [](int x, int y) -> Pixel {
    const uint32_t v = (x * 2654435761u) ^ (y * 40503u);
    return {static_cast<uint8_t>(v >> 3), static_cast<uint8_t>(v >> 11),
            static_cast<uint8_t>(v >> 19)};
  };
  const std::string path = Write("noise.jpg", EncodeJpeg(600, 400, 3, noise));
  const std::string low = EncodeToMemory(path, 300, 200, 10);
  const std::string high = EncodeToMemory(path, 300, 200, 100);
  ASSERT_FALSE(low.empty());
  EXPECT_LT(low.size() * 2, high.size());
}

TEST_F(EpegTest, FileOutputMatchesMemoryOutput) {
  const std::string path = Write("src.jpg", EncodeJpeg(640, 480, 3, Gradient));
  const std::string out_path = dir_.Join("out.jpg");
  epeg_image* im = epeg_file_open(path.c_str());
  ASSERT_NE(im, nullptr);
  epeg_decode_size_set(im, 320, 200);
  epeg_quality_set(im, 100);
  ASSERT_EQ(epeg_file_output_set(im, out_path.c_str()), 0);
  ASSERT_EQ(epeg_encode(im), 0);
  // The same handle encodes again, now to memory.
  unsigned char* data = nullptr;
  int size = 0;
  epeg_memory_output_set(im, &data, &size);
  ASSERT_EQ(epeg_encode(im), 0);
  epeg_close(im);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(ReadFileOrDie(out_path),
            std::string(reinterpret_cast<char*>(data), size));
  epeg_memory_free(data);
}

TEST_F(EpegTest, RefusesBadInputAtOpen) {
  std::string huge = EncodeJpeg(16, 16, 3, Gradient);
  // Make the frame header claim 20000 x 20000 (400 megapixels).
  const size_t sof = huge.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  huge[sof + 5] = huge[sof + 7] = '\x4E';
  huge[sof + 6] = huge[sof + 8] = '\x20';
  // 65500 x 65500: the product wraps to a negative number in 32 bits.
  std::string wraps = huge;
  wraps[sof + 5] = wraps[sof + 7] = '\xFF';
  wraps[sof + 6] = wraps[sof + 8] = '\xDC';
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty.jpg", ""},
      {"text.jpg", "this is not a picture"},
      {"soi_eoi.jpg", "\xFF\xD8\xFF\xD9"},
      {"png.jpg", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"},
      {"huge.jpg", huge},
      {"wraps.jpg", wraps},
      {"cut_header.jpg", EncodeJpeg(16, 16, 3, Gradient).substr(0, 40)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    epeg_image* im = epeg_file_open(Write(c.name, c.bytes).c_str());
    EXPECT_EQ(im, nullptr);
    epeg_close(im);
  }
  EXPECT_EQ(epeg_file_open(dir_.Join("missing.jpg").c_str()), nullptr);
  EXPECT_EQ(epeg_file_open(nullptr), nullptr);
}

TEST_F(EpegTest, FailsEncodeOfDamagedData) {
  const std::string good = EncodeJpeg(640, 480, 3, Gradient);
  std::string garbled = good;
  for (size_t i = garbled.size() / 2; i < garbled.size() - 2; i += 7) {
    garbled[i] = '\xFF';
  }
  // A progressive frame header claiming 16000 x 16000 over 64 x 64 of data:
  // it would need some 800 MB of coefficient buffers.
  std::string huge = EncodeJpeg(64, 64, 3, Gradient, 90, true);
  const size_t sof = huge.find("\xFF\xC2");
  ASSERT_NE(sof, std::string::npos);
  huge[sof + 5] = huge[sof + 7] = '\x3E';
  huge[sof + 6] = huge[sof + 8] = '\x80';
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"huge_progressive.jpg", huge},
      {"truncated.jpg", good.substr(0, good.size() * 6 / 10)},
      {"no_eoi.jpg", good.substr(0, good.size() - 200)},
      {"garbled.jpg", garbled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write(c.name, c.bytes);
    const std::string out_path = dir_.Join("out.jpg");
    epeg_image* im = epeg_file_open(path.c_str());
    if (!im) continue;  // refusing at open is as good
    epeg_decode_size_set(im, 120, 90);
    epeg_file_output_set(im, out_path.c_str());
    EXPECT_NE(epeg_encode(im), 0);
    EXPECT_FALSE(std::filesystem::exists(out_path));  // no partial file left
    unsigned char* data = reinterpret_cast<unsigned char*>(1);
    int size = 7;
    epeg_memory_output_set(im, &data, &size);
    EXPECT_NE(epeg_encode(im), 0);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0);
    epeg_close(im);
  }
}

// A camera JPEG without an EXIF thumbnail (testdata/thumbs/README.md).
constexpr char kCameraJpeg[] =
    "thumbs/small_kodak_dc210_640x480_mm_nothumb.jpg";

TEST_F(EpegTest, FileEndWithoutTheFinalMarkerIsHarmless) {
  // libjpeg warns of the file's end while it decodes the last row of blocks
  // of a file that lacks only its EOI marker; all pixel data were read, so
  // the thumbnail is the one of the whole file. Any cut into the data fails.
  const struct {
    const char* name;
    std::string whole;
  } sources[] = {
      {"camera", ReadFileOrDie(TestDataPath(kCameraJpeg))},
      {"baseline", EncodeJpeg(800, 600, 3, Gradient)},
      {"progressive", EncodeJpeg(800, 600, 3, Gradient, 90, true)},
      {"grey", EncodeJpeg(640, 480, 1, Gradient)},
  };
  for (const auto& src : sources) {
    SCOPED_TRACE(src.name);
    ASSERT_EQ(src.whole.substr(src.whole.size() - 2), "\xFF\xD9");
    const std::string want =
        EncodeToMemory(Write("whole.jpg", src.whole), 120, 90);
    ASSERT_FALSE(want.empty());
    const std::string no_eoi = EncodeToMemory(
        Write("no_eoi.jpg", src.whole.substr(0, src.whole.size() - 2)), 120,
        90);
    // Compared whole, printed by size: the bytes are long.
    EXPECT_TRUE(no_eoi == want)
        << "got " << no_eoi.size() << " bytes, want " << want.size();
    for (size_t keep : {src.whole.size() * 6 / 10, src.whole.size() * 9 / 10,
                        src.whole.size() - 40}) {
      SCOPED_TRACE(testing::Message() << "cut to " << keep << " of "
                                      << src.whole.size() << " bytes");
      int rc = 0;
      EXPECT_EQ(EncodeToMemory(Write("cut.jpg", src.whole.substr(0, keep)), 120,
                               90, 75, &rc),
                "");
      EXPECT_NE(rc, 0);
    }
  }
}

// The files this process has open on path; the test skips where the
// platform cannot tell.
std::vector<platform::testing::OpenFile> OpenFilesOn(const std::string& path) {
  auto found = platform::testing::OpenFilesOn(path);
  return found ? *found : std::vector<platform::testing::OpenFile>{};
}

TEST_F(EpegTest, ConcurrentProgramStartsInheritNoDescriptors) {
  // Programs that other threads start while a handle is open, or while an
  // encode writes its file, must not inherit the library's descriptors.
  const Pattern noise = [](int x, int y) -> Pixel {
    const uint32_t v = (x * 2654435761u) ^ (y * 40503u);
    return {static_cast<uint8_t>(v >> 3), static_cast<uint8_t>(v >> 11),
            static_cast<uint8_t>(v >> 19)};
  };
  const std::string fifo = dir_.Join("out.fifo");
  if (auto e = platform::testing::MakeFifo(fifo)) {
    GTEST_SKIP() << "no named pipes here: " << e->text;
  }
  const std::string path = Write("src.jpg", EncodeJpeg(800, 600, 3, noise));
  epeg_image* im = epeg_file_open(path.c_str());
  ASSERT_NE(im, nullptr);
  const auto inputs = OpenFilesOn(path);
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_FALSE(inputs[0].inherited);

  // The output is a named pipe, and the encoded picture is larger than a
  // pipe holds: the encode keeps its descriptor open until this thread has
  // read, so the descriptor can be inspected meanwhile.
  ASSERT_EQ(epeg_decode_size_set(im, 800, 600), 0);
  ASSERT_EQ(epeg_quality_set(im, 100), 0);
  ASSERT_EQ(epeg_file_output_set(im, fifo.c_str()), 0);
  int rc = -1;
  std::thread encoder([&] { rc = epeg_encode(im); });
  auto reader = platform::File::OpenForReading(fifo);
  ASSERT_TRUE(reader);
  // This thread's descriptor and, once it has opened, the encoder's.
  std::vector<platform::testing::OpenFile> outputs;
  for (int i = 0; i < 1000 && outputs.size() < 2; i++) {
    outputs = OpenFilesOn(fifo);
    if (outputs.size() < 2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::string written;
  char buf[4096];
  for (;;) {
    auto n = reader->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    written.append(buf, *n);
  }
  reader->Close();
  encoder.join();
  epeg_close(im);
  EXPECT_EQ(rc, 0);
  EXPECT_GT(written.size(), 100000u);
  EXPECT_EQ(DecodeJpeg(written).width, 800);
  ASSERT_EQ(outputs.size(), 2u);
  for (const auto& f : outputs) EXPECT_FALSE(f.inherited) << f.descriptor;
}

// Paths are UTF-8 on every platform: any name, and paths longer than
// Windows' MAX_PATH, open and take the output.
TEST_F(EpegTest, OpensAndWritesAnyNameAndLongPaths) {
  std::string deep = dir_.str();
  for (int i = 0; i < 5; ++i) {
    deep =
        platform::JoinPath(deep, std::string(60, static_cast<char>('p' + i)));
    ASSERT_FALSE(platform::MakeFolder(deep));
  }
  ASSERT_GT(deep.size(), 300u);
  for (const std::string& folder : {dir_.str(), deep}) {
    const std::string src = platform::JoinPath(folder, "写真 café 😀.jpg");
    WriteFileOrDie(src, EncodeJpeg(64, 48, 3, Gradient));
    epeg_image* im = epeg_file_open(src.c_str());
    ASSERT_NE(im, nullptr) << src;
    const std::string out = platform::JoinPath(folder, "縮小 ü.jpg");
    ASSERT_EQ(epeg_decode_size_set(im, 32, 24), 0);
    ASSERT_EQ(epeg_file_output_set(im, out.c_str()), 0);
    EXPECT_EQ(epeg_encode(im), 0);
    epeg_close(im);
    EXPECT_EQ(DecodeJpeg(ReadFileOrDie(out)).width, 32) << out;
  }
}

TEST_F(EpegTest, FailsEncodeOfBadSettings) {
  const std::string path = Write("src.jpg", EncodeJpeg(64, 48, 3, Gradient));
  const struct {
    int w, h;
  } sizes[] = {
      {0, 10},        {10, 0},       {-5, 10}, {70000, 10},
      {30000, 30000}, {65500, 65500}};  // wraps to a negative number in 32 bits
  for (const auto& s : sizes) {
    SCOPED_TRACE(testing::Message() << s.w << "x" << s.h);
    int rc = 0;
    EXPECT_TRUE(EncodeToMemory(path, s.w, s.h, 75, &rc).empty());
    EXPECT_NE(rc, 0);
  }
  epeg_image* im = epeg_file_open(path.c_str());
  ASSERT_NE(im, nullptr);
  EXPECT_NE(epeg_encode(im), 0);  // no output set
  EXPECT_NE(epeg_file_output_set(im, dir_.Join("no/such/dir.jpg").c_str()), -1);
  EXPECT_NE(epeg_encode(im), 0);  // output cannot be created
  epeg_close(im);
  // A null handle is refused everywhere.
  EXPECT_NE(epeg_encode(nullptr), 0);
  EXPECT_EQ(epeg_size_get(nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(epeg_close(nullptr), 0);
}

TEST_F(EpegTest, ConcurrentHandlesAreIndependent) {
  const std::string a = Write("a.jpg", EncodeJpeg(1200, 900, 3, Gradient));
  const std::string b = Write("b.jpg", EncodeJpeg(900, 1200, 1, Gradient));
  const std::string want_a = EncodeToMemory(a, 120, 90);
  const std::string want_b = EncodeToMemory(b, 90, 120);
  ASSERT_FALSE(want_a.empty());
  ASSERT_FALSE(want_b.empty());
  std::string got_a[4], got_b[4];
  std::thread other([&] {
    for (std::string& s : got_b) s = EncodeToMemory(b, 90, 120);
  });
  for (std::string& s : got_a) s = EncodeToMemory(a, 120, 90);
  other.join();
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(got_a[i], want_a);
    EXPECT_EQ(got_b[i], want_b);
  }
}

}  // namespace
