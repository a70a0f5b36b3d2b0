/*
 * Checks the binding on three levels: the size arithmetic and the buffer copy, which need no
 * library; the wrappers, Thumbnail and Resize on the real library; and the errors when the library
 * or an entry point is missing. JPEG fixtures are encoded in memory and written to a temporary
 * folder, and results are mostly judged by the frame size in their header. Since each call into
 * the library prints its name and result, captured standard output shows which calls ran and in
 * what order. Overrides swap the library for the whole process, so each one lives in a scope of
 * its own, with no other thread calling the binding.
 */
#include "thumblib/thumb_library.h"

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/path_rules.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "testing/regex_matchers.h"
#include "testing/test_jpeg.h"
#include "testing/test_util.h"

namespace thumblib {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_util::EncodeTestJpeg;
using testing_util::JpegSize;
using testing_util::ReadFileOrDie;
using testing_util::ScopedTempDir;
using testing_util::WriteFileOrDie;

// For 121x50 the height is 50 * 120 / 121 = 49.6, cut to 49, and for 10000x10 it is 10 * 120 /
// 10000, cut to 0; the function itself gives 0 and Thumbnail raises it to 1. With the shorter
// side, 200x100 grows to 240x120, because the test for shrinking looks at the longer side (200 >
// 120). 65000 * 60000 is 3.9e9, past the int32_t limit, so the products need 64 bits.
TEST(CalcThumbnailSizeTest, FitsTheRightSide) {
  struct Case {
    int32_t w, h, size;
    int scale_type;
    int32_t want_w, want_h;
  } cases[] = {
      // Longer side to size.
      {4000, 3000, 120, kScaleLongerSide, 120, 90},
      {3000, 4000, 120, kScaleLongerSide, 90, 120},
      {3000, 3000, 120, kScaleLongerSide, 120, 120},
      {100, 80, 120, kScaleLongerSide, 100, 80},
      {120, 120, 120, kScaleLongerSide, 120, 120},
      {121, 50, 120, kScaleLongerSide, 120, 49},  // truncates
      {10000, 10, 120, kScaleLongerSide, 120, 0},
      // Shorter side to size.
      {4000, 3000, 120, kScaleShorterSide, 160, 120},
      {3000, 4000, 120, kScaleShorterSide, 120, 160},
      {3000, 3000, 120, kScaleShorterSide, 120, 120},
      {100, 80, 120, kScaleShorterSide, 100, 80},
      {200, 100, 120, kScaleShorterSide, 240, 120},
      // Products beyond 32 bits.
      {65000, 60000, 65000, kScaleLongerSide, 65000, 60000},
      {2000000000, 1000000000, 1500000000, kScaleLongerSide, 1500000000,
       750000000},
      // Nothing to divide by.
      {0, 100, 120, kScaleShorterSide, 0, 100},
      {500, 0, 120, kScaleShorterSide, 500, 0},
      {-5, -3, 120, kScaleLongerSide, -5, -3},
  };
  for (const Case& c : cases) {
    // Names the failing row; EXPECT lets the rows after it run as well.
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " size " << c.size
                                      << " type " << c.scale_type);
    EXPECT_EQ(calcThumbnailSize(c.w, c.h, c.size, c.scale_type),
              std::make_pair(c.want_w, c.want_h));
  }
}

TEST(ConvertCBufTest, CopiesOrGivesEmpty) {
  const unsigned char bytes[] = {1, 2, 0, 4};
  // The length is given because a string built from the bare literal would end at the zero byte,
  // after two bytes.
  EXPECT_EQ(convertCBuf(bytes, 4), std::string("\1\2\0\4", 4));
  EXPECT_EQ(convertCBuf(bytes, 0), "");
  // A negative size has to be caught before the cast to size_t, which would turn -1 into a huge
  // length.
  EXPECT_EQ(convertCBuf(bytes, -1), "");
  EXPECT_EQ(convertCBuf(nullptr, 10), "");
}

// GoogleTest builds a new fixture for each test, so every test has its own folder, removed with
// its files when the fixture is destroyed.
class ThumbLibraryTest : public ::testing::Test {
 protected:
  // Writing to a name already used replaces that file, which lets a loop over sizes reuse one
  // name.
  std::string WriteJpeg(const std::string& name, int w, int h,
                        int components = 3) {
    const std::string path = dir_.Join(name);
    WriteFileOrDie(path, EncodeTestJpeg(w, h, components));
    return path;
  }
  ScopedTempDir dir_;
};

// Runs the computed size through a real decode and encode. 2000x10 gives a height of 10 * 120 /
// 2000 = 0, which Thumbnail lifts to 1 before it sets the decode size.
TEST_F(ThumbLibraryTest, ThumbnailSizes) {
  struct Case {
    int w, h, want_w, want_h;
  } cases[] = {
      {4000, 3000, 120, 90}, {3000, 4000, 90, 120}, {1000, 1000, 120, 120},
      {100, 80, 100, 80},    {2000, 10, 120, 1},  // a side never drops to 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
    const std::string path = WriteJpeg("in.jpg", c.w, c.h);
    base::Result<std::string> jpeg = Thumbnail(path, 120, 75, 0);
    ASSERT_TRUE(jpeg) << jpeg.error().text();
    EXPECT_EQ(JpegSize(*jpeg), std::make_pair(c.want_w, c.want_h));
  }
}

TEST_F(ThumbLibraryTest, ThumbnailErrors) {
  const std::string missing = dir_.Join("missing.jpg");
  base::Result<std::string> r = Thumbnail(missing, 120, 75, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Epeg could not open image " + missing);

  // A path with a zero byte in it never reaches the library.
  const std::string with_nul =
      WriteJpeg("a.jpg", 64, 64) + std::string(1, '\0');
  // a.jpg itself exists and is a good picture, so a path cut at the zero byte would open it and
  // succeed. The error shows that EpegFileOpen returned handle 0 instead.
  r = Thumbnail(with_nul, 120, 75, 0);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), StartsWith("Epeg could not open image "));

  // The header reads, the data end early: the encode fails.
  const std::string whole = EncodeTestJpeg(800, 600);
  const std::string cut = dir_.Join("cut.jpg");
  WriteFileOrDie(cut, whole.substr(0, whole.size() / 2));
  ::testing::internal::CaptureStdout();
  r = Thumbnail(cut, 120, 75, 0);
  // Fetching the output also ends the capture, so it comes before the ASSERT, which may leave the
  // test early.
  const std::string calls = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Epeg encode error");
  // The handle is closed after the failed encode.
  EXPECT_THAT(calls, testing_util::HasMatch("EpegEncode ret: [1-9][0-9]* \n"
                                            "err: [^\n]*\n"
                                            "EpegClose ret: 0 \n"));
}

// Resize takes the sides as given and keeps no proportions: 1000x700 becomes 333x111.
TEST_F(ThumbLibraryTest, ResizeToMemoryAndFile) {
  const std::string path = WriteJpeg("in.jpg", 1000, 700);
  base::Result<std::string> bytes = Resize(path, "", 333, 111);
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(JpegSize(*bytes), std::make_pair(333, 111));

  const std::string out = dir_.Join("out.jpg");
  base::Result<std::string> none = Resize(path, out, 500, 350);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(*none, "");
  EXPECT_EQ(JpegSize(ReadFileOrDie(out)), std::make_pair(500, 350));

  // The folder no/dir does not exist. The result of setting the output file is dropped by the
  // wrapper, so the failure shows up as an encode error.
  base::Result<std::string> bad =
      Resize(path, dir_.Join("no/dir/out.jpg"), 500, 350);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Epeg encode error");
  // Unlike Thumbnail, Resize does not raise a side of 0 to 1; the 0 goes to the library and the
  // encode is expected to fail.
  bad = Resize(path, "", 0, 350);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Epeg encode error");
}

TEST_F(ThumbLibraryTest, PrintsEachCall) {
  const std::string missing = dir_.Join("missing.jpg");
  ::testing::internal::CaptureStdout();
  base::Result<Handle> h = EpegFileOpen(missing);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // A file that cannot be opened is a value, handle 0, and not an error of the wrapper; errors are
  // kept for a missing library or entry point.
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, 0u);
  EXPECT_EQ(out, "EpegFileOpen ret: 0 \nerr: No such file or directory\n");

  const std::string path = WriteJpeg("in.jpg", 64, 48);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(Thumbnail(path, 32, 75, 0));
  const std::string calls = ::testing::internal::GetCapturedStdout();
  // Every call in order, the handle closed before the bytes are copied.
  std::vector<std::string> names;
  // Each call prints "<name> ret: <number> " and "err: <text>" on two lines. The loop takes the
  // text up to " ret: " as the name, then skips past the end of the err line to the next name.
  for (size_t pos = 0; pos < calls.size();) {
    const size_t end = calls.find(" ret: ", pos);
    if (end == std::string::npos) break;
    names.push_back(calls.substr(pos, end - pos));
    pos = calls.find("err: ", end);
    pos = calls.find('\n', pos) + 1;
  }
  // The release of the output buffer is absent from the list because ReleaseOutput calls its entry
  // point directly, without printing.
  EXPECT_THAT(names, ::testing::ElementsAre(
                         "EpegFileOpen", "EpegSizeGet", "EpegDecodeSizeSet",
                         "EpegQualitySet", "EpegMemoryOutputSet", "EpegEncode",
                         "EpegClose"));
  EXPECT_THAT(calls, HasSubstr("EpegEncode ret: 0 \n"));
}

// The blocks keep the overrides apart: the destructor of an override sets the pointer to null and
// does not bring back an earlier one, so two must not overlap.
TEST(ThumbLibraryMissingTest, FailsWithAnError) {
  {
    // No folder is passed, so loading stops at the empty folder before any path is tried.
    ScopedLibraryOverrideForTesting missing("libno_such_thumbnail_lib.so");
    base::Result<Handle> h = EpegFileOpen("/tmp/x.jpg");
    ASSERT_FALSE(h);
    EXPECT_THAT(h.error().text(), HasSubstr("cannot load thumbnail library "
                                            "libno_such_thumbnail_lib.so"));
    base::Result<std::string> r = Thumbnail("/tmp/x.jpg", 120, 75, 0);
    ASSERT_FALSE(r);
    // The load is tried once per Library object and its error is stored, so the second call
    // reports the same text.
    EXPECT_EQ(r.error().text(), h.error().text());
    EXPECT_FALSE(Resize("/tmp/x.jpg", "", 10, 10));
  }
  {
    // A library that loads but lacks the entry points: the stand-in, which
    // marks its load beside itself.
    ScopedTempDir folder;
    const std::string wrong_lib = folder.Join("libwrong.so");
    std::filesystem::copy_file(PLANTED_LIBRARY, wrong_lib);
    // Declared after the folder and therefore destroyed before the folder is removed.
    ScopedLibraryOverrideForTesting wrong("libwrong.so",
                                          platform::FromFsPath(folder.path()));
    base::Result<Handle> h = EpegFileOpen("/tmp/x.jpg");
    ASSERT_FALSE(h);
    EXPECT_THAT(h.error().text(),
                HasSubstr("has no entry point epeg_file_open"));
    // The handle 1 is made up but never used: looking up epeg_close fails before anything is
    // called.
    EXPECT_FALSE(EpegClose(1));
    // The marker proves that the load itself worked, so the error above came from the lookup.
    EXPECT_TRUE(std::filesystem::exists(wrong_lib + ".loaded"));
  }
  {
    // Not in the folder: the path tried is named.
    ScopedTempDir empty;
    ScopedLibraryOverrideForTesting missing("libno_such_thumbnail_lib.so",
                                            empty.Join("bin"));
    base::Result<Handle> h = EpegFileOpen("/tmp/x.jpg");
    ASSERT_FALSE(h);
    EXPECT_THAT(h.error().text(),
                HasSubstr(platform::JoinPath(empty.Join("bin"),
                                             "libno_such_thumbnail_lib.so")));
    EXPECT_THAT(h.error().text(), HasSubstr("from the tool folder"));
  }
  // With the override gone the real library serves again.
  ScopedTempDir dir;
  const std::string path = dir.Join("in.jpg");
  WriteFileOrDie(path, EncodeTestJpeg(300, 200));
  // The stored errors belonged to the override objects; the default library is a separate object
  // and is not affected by them.
  EXPECT_TRUE(Thumbnail(path, 120, 75, 0));
}

TEST_F(ThumbLibraryTest, LoadsFromTheGivenFolder) {
  // A name the library search cannot find: only the folder has it.
  const std::string folder = dir_.Join("tools");
  std::filesystem::create_directory(folder);
  std::filesystem::copy_file(
      platform::JoinPath(TOOL_BIN_DIR, platform::ThumbnailLibraryFileName()),
      platform::JoinPath(folder, "libthumbs_elsewhere.so"));
  ScopedLibraryOverrideForTesting elsewhere("libthumbs_elsewhere.so", folder);
  const std::string path = WriteJpeg("in.jpg", 400, 300);
  base::Result<std::string> jpeg = Thumbnail(path, 120, 75, 0);
  ASSERT_TRUE(jpeg) << jpeg.error().text();
  EXPECT_EQ(JpegSize(*jpeg), std::make_pair(120, 90));
}

// The tool folder holds no library while a file of its name lies in the
// current folder, where a search by name would look, and the real library is
// in the process already: neither is used in its place. The stand-in would
// write a marker beside itself when loaded.
TEST_F(ThumbLibraryTest, NeverLoadsAFileOfItsNameFromElsewhere) {
  const std::string name(platform::ThumbnailLibraryFileName());
  const std::string path = WriteJpeg("in.jpg", 400, 300);
  // Brings the real library into the process before the failing cases run.
  ASSERT_TRUE(Thumbnail(path, 120, 75, 0));
  const std::string cwd = dir_.Join("cwd");
  std::filesystem::create_directory(cwd);
  const std::string planted = platform::JoinPath(cwd, name);
  std::filesystem::copy_file(PLANTED_LIBRARY, planted);
  platform::OsResult<std::string> old_cwd = platform::CurrentFolder();
  ASSERT_TRUE(old_cwd);
  // A false result means the folder was changed. The current folder is shared by the whole
  // process, so it is put back at the end for later tests.
  ASSERT_FALSE(platform::SetCurrentFolder(cwd));
  std::vector<std::string> lines;
  base::log::SetSinkForTesting(
      [&](std::string_view line) { lines.emplace_back(line); });
  const struct {
    const char* what;
    std::string dir;
    std::string why;
  } cases[] = {
      {"an empty tool folder", dir_.Join("empty"),
       platform::JoinPath(dir_.Join("empty"), name)},
      {"no tool folder", "", "no tool folder given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new Library for each case, so the second case cannot be answered with the error stored by
    // the first.
    ScopedLibraryOverrideForTesting only(name, c.dir);
    base::Result<std::string> jpeg = Thumbnail(path, 120, 75, 0);
    ASSERT_FALSE(jpeg);
    EXPECT_THAT(jpeg.error().text(),
                HasSubstr("cannot load thumbnail library " + name));
    EXPECT_THAT(jpeg.error().text(), HasSubstr(c.why));
  }
  // The sink refers to the local vector, so it must be taken out before that vector goes away.
  base::log::SetSinkForTesting(nullptr);
  ASSERT_FALSE(platform::SetCurrentFolder(*old_cwd));
  EXPECT_FALSE(std::filesystem::exists(planted + ".loaded"));
  // No entry point was reached, so no call result was printed; the failure travels in the returned
  // error alone.
  EXPECT_THAT(lines, ::testing::IsEmpty());
}

TEST_F(ThumbLibraryTest, ConcurrentResizesOnSeparateHandles) {
  const std::string a = WriteJpeg("a.jpg", 1600, 1200);
  const std::string b = WriteJpeg("b.jpg", 900, 1400, 1);
  // One component, so a grey picture is processed alongside an RGB one.
  base::Result<std::string> want_a = Resize(a, "", 400, 300);
  base::Result<std::string> want_b = Thumbnail(b, 120, 75, 0);
  ASSERT_TRUE(want_a && want_b);
  std::vector<std::thread> threads;
  // Sized before the threads start: each thread writes its own element and nothing is reallocated,
  // so no lock is needed.
  std::vector<std::string> got(4);
  for (int i = 0; i < 4; i++) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      base::Result<std::string> r =
          i % 2 ? Thumbnail(b, 120, 75, 0) : Resize(a, "", 400, 300);
      got[i] = r ? *r : "failed";
    });
  }
  for (std::thread& t : threads) t.join();
  // Whole outputs are compared with the ones made one at a time, so state leaking between handles
  // would show even if the sizes were right. Even indexes resized a, odd ones made a thumbnail of
  // b.
  for (int i = 0; i < 4; i++) EXPECT_EQ(got[i], i % 2 ? *want_b : *want_a);
}

}  // namespace
}  // namespace thumblib
