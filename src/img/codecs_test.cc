#include "img/codecs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "img/codec_runner_testing.h"
#include "img/decode.h"
#include "img/jpeg_segments.h"
#include "img/orientation.h"
#include "img/png_chunks.h"
#include "img/webp_mux.h"
#include "platform/files.h"
#include "platform/path_rules.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/test_fixtures.h"
#include "platform/test_support.h"
#include "testing/test_jpeg.h"
#include "testing/test_png.h"
#include "testing/test_util.h"

namespace img {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing_util::PngChunkTypes;
using testing_util::ReadFileOrDie;
using testing_util::WriteFileOrDie;

const char* const kPrograms[] = {"cjpeg-mod", "pngquant-mod", "advdef",
                                 "advpng",    "gifsicle",     "gif2webp",
                                 "cwebp"};
// Sources reads each of these from the codecs test data folder. A file belongs here when its bytes
// should be compared again after the adapters ran.
const char* const kFixtures[] = {
    "exif_icc_xmp_thumb.jpg", "corrupt_junk_before_eoi.jpg",
    "truncated_60pct.jpg",    "grey.jpg",
    "noise_rgba.png",         "rgb_nochunks.png",
    "rgba16_gama.png",        "small_50x50.gif",
    "missing_pixels_5f.gif",  "rgb_iccp_text.png"};

// Splits at '\n', and a closing newline adds no empty last line: "a\nb\n" gives {"a", "b"}, while
// "a\n\nb" keeps its empty middle line. Empty text gives an empty list, which is how an empty
// record compares equal to no arguments.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline runs to the end of the text; start then becomes size + 1 and
    // the loop stops.
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool Exists(const std::string& path) { return fs::exists(path); }

// Copies of the fixtures in a fresh folder; Unchanged() proves that no
// adapter wrote to or removed a source.
class Sources {
 public:
  // Keeps the bytes twice, on disk for the programs and in memory for the comparison, so a changed
  // file is noticed even when its size stayed the same.
  Sources() {
    for (const char* f : kFixtures) {
      std::string bytes =
          ReadFileOrDie(testing_util::TestDataPath(std::string("codecs/") + f));
      WriteFileOrDie(dir_.Join(f), bytes);
      original_[f] = bytes;
    }
  }
  std::string Path(const std::string& name) const { return dir_.Join(name); }
  // Outputs share the folder with the fixtures, so the prefix keeps them apart:
  // Out("rgb_nochunks.png") is out_rgb_nochunks.png and cannot overwrite the source of that name.
  std::string Out(const std::string& name) const {
    return dir_.Join("out_" + name);
  }
  // Takes fixture names only. The lookup inserts an empty entry for an unknown name, and
  // ExpectUnchanged would then look for a file of that name; this is also why the method is not
  // const.
  const std::string& Original(const std::string& name) {
    return original_[name];
  }
  // Covers the fixtures from kFixtures, not the files that a test writes into the folder later.
  // The assertion leaves only this function, so the calling test goes on after a missing file.
  void ExpectUnchanged() const {
    for (const auto& [name, bytes] : original_) {
      ASSERT_TRUE(Exists(Path(name))) << name << " was removed";
      // Compared as a plain condition so that a mismatch does not print two binary files into the
      // test log.
      EXPECT_TRUE(ReadFileOrDie(Path(name)) == bytes) << name << " changed";
    }
  }

 private:
  testing_util::ScopedTempDir dir_;
  std::map<std::string, std::string> original_;
};

// The stand-in program under every codec name in a fresh tool folder.
class StandInTest : public ::testing::Test {
 protected:
  // Skipping here keeps the test body from running. TearDown still runs, and finds env_ empty.
  void SetUp() override {
    if (!platform::test_support::RunsShellScripts()) {
      GTEST_SKIP() << "the stand-in codec programs are shell scripts, which "
                      "this platform cannot start";
    }
    // One script serves every name, so a test can replace the behaviour of one program in a chain
    // and leave the others quiet.
    for (const char* p : kPrograms) {
      fs::copy_file(testing_util::TestDataPath("codecs/fake_bin/fake_codec"),
                    bin_.path() / p);
    }
    // Created only now, when the programs are in place; it stays empty when the test is skipped.
    tools_.emplace(bin_.path().string());
  }
  void TearDown() override {
    for (const std::string& v : env_) {
      platform::test_support::SetEnvironmentVariable(v, std::nullopt);
    }
  }

  // Tells the stand-in named program what to do (see fake_bin/fake_codec).
  void Tell(std::string program, const std::string& what,
            const std::string& value) {
    // A shell variable name cannot hold '-', so "cjpeg-mod" with "STDERR" becomes
    // FAKE_CJPEG_MOD_STDERR.
    for (char& c : program) c = c == '-' ? '_' : std::toupper(c);
    std::string var = "FAKE_" + program + "_" + what;
    platform::test_support::SetEnvironmentVariable(var, value);
    // Remembered for ResetRecords and TearDown. A variable told twice is listed twice, which
    // merely clears it twice.
    env_.push_back(var);
  }
  // Starts a case from nothing: no call log, no argument records and no instructions. Because it
  // also drops what Tell has set, it has to come before the Tell calls of a case, not after them.
  // Removing a file that does not exist is no error, so programs that were not called need no
  // special treatment.
  void ResetRecords() {
    fs::remove(bin_.path() / "calls.log");
    for (const char* p : kPrograms)
      fs::remove(bin_.path() / (std::string(p) + ".args"));
    // Without this an exit code or a warning told for one case would still apply in the next.
    for (const std::string& v : env_) {
      platform::test_support::SetEnvironmentVariable(v, std::nullopt);
    }
    env_.clear();
  }
  // Program names in the order they were started, one per run. The log exists only once something
  // ran, so a missing log means an empty list and is not a failure.
  std::vector<std::string> Calls() const {
    std::string log = bin_.Join("calls.log");
    return Exists(log) ? Lines(ReadFileOrDie(log)) : std::vector<std::string>{};
  }
  // One argument per line in command-line order. The program must have run since the last
  // ResetRecords, since there is no record to read otherwise.
  std::vector<std::string> Args(const std::string& program) const {
    return Lines(ReadFileOrDie(bin_.Join(program + ".args")));
  }

  // Declared before tools_ because members are destroyed in reverse order: the tool folder setting
  // is undone while the folder itself still exists.
  testing_util::ScopedTempDir bin_;
  std::optional<ScopedToolFolder> tools_;
  Sources src_;
  std::vector<std::string> env_;
};

TEST_F(StandInTest, CommandLines) {
  const std::string jpg = src_.Path("exif_icc_xmp_thumb.jpg");  // turned (6)
  const std::string upright = src_.Path("upright.jpg");         // no EXIF
  // Pixels that need no turning let cwebp read the source itself, so the expected argument is this
  // path and not the temporary copy.
  WriteFileOrDie(upright, testing_util::EncodeTestJpeg(16, 8));
  // A turned photo reaches cwebp as its pixels turned upright.
  const std::string turned = src_.Out("x") + ".pnm";
  const std::string png = src_.Path("rgb_nochunks.png");
  const std::string gama = src_.Path("rgba16_gama.png");
  const std::string gif = src_.Path("small_50x50.gif");
  const std::string out = src_.Out("x");
  using Call = std::pair<std::string, std::vector<std::string>>;
  // want lists the programs in calling order, each with its complete argument list, so a surplus
  // call or argument fails as well as a lacking one.
  struct Case {
    const char* label;
    std::function<void()> run;
    std::vector<Call> want;
  } cases[] = {
      {"DoCjpeg quality 60",
       [&] { DoCjpeg(jpg, 60); },
       {{"cjpeg-mod",
         {"-optimize", "-quant-baseline", "-quality", "60", "-sample", "1x1",
          "-quant-table", "3", jpg}}}},
      {"Cjpeg uses the default quality",
       [&] { Cjpeg(jpg, out); },
       {{"cjpeg-mod",
         {"-optimize", "-quant-baseline", "-quality", "67", "-sample", "1x1",
          "-quant-table", "3", jpg}}}},
      {"CompressPng without colour chunks",
       [&] { CompressPng(png, out); },
       {{"pngquant-mod",
         {png, "--output=" + out, "--quality=10-98", "-f", "--strip"}},
        {"advpng", {"-z", "-3", out}}}},
      {"CompressPng with gAMA",
       [&] { CompressPng(gama, out); },
       {{"pngquant-mod",
         {gama, "--output=" + out, "--quality=10-98", "-f", "--strip"}},
        {"advdef", {"-z", "-3", out}}}},
      {"Pngquant",
       [&] { Pngquant(png, out); },
       {{"pngquant-mod",
         {png, "--output=" + out, "--quality=10-98", "-f", "--strip"}}}},
      {"Advdef", [&] { Advdef(out); }, {{"advdef", {"-z", "-3", out}}}},
      {"Advpng", [&] { Advpng(out); }, {{"advpng", {"-z", "-3", out}}}},
      {"DoGifsicle without options",
       [&] { DoGifsicle(gif, std::nullopt); },
       {{"gifsicle", {"-O5", "--lossy=30", gif}}}},
      {"DoGifsicle with empty options",
       [&] { DoGifsicle(gif, GifOption{}); },
       {{"gifsicle", {"-O5", "--lossy=30", gif}}}},
      {"DoGifsicle width only",
       [&] {
         // Both sides must be above zero for a resize. With a height of 0 the width of 200 is
         // ignored and no --resize appears.
         DoGifsicle(gif, GifOption{"", 200, 0});
       },
       {{"gifsicle", {"-O5", "--lossy=30", gif}}}},
      {"DoGifsicle negative height",
       [&] {
         // A negative height counts like 0 and must not end up as "200x-1" in the command line.
         DoGifsicle(gif, GifOption{"", 200, -1});
       },
       {{"gifsicle", {"-O5", "--lossy=30", gif}}}},
      {"DoGifsicle resize to stdout",
       [&] {
         // An empty path leaves out -o, so the resized GIF comes back on standard output.
         DoGifsicle(gif, GifOption{"", 640, 480});
       },
       {{"gifsicle", {"-O5", "--lossy=30", "--resize=640x480", gif}}}},
      {"DoGifsicle resize to file",
       [&] {
         // With both options set, -o and its path come before --resize, and the source stays the
         // last argument.
         DoGifsicle(gif, GifOption{out, 640, 480});
       },
       {{"gifsicle",
         {"-O5", "--lossy=30", "-o", out, "--resize=640x480", gif}}}},
      {"Gifsicle",
       [&] { Gifsicle(gif, out); },
       {{"gifsicle", {"-O5", "--lossy=30", "-o", out, gif}}}},
      {"webp lossy from JPEG",
       [&] { CompressWebp(upright, out, false); },
       {{"cwebp", {"-o", out, "--", upright}}}},
      {"webp lossless from JPEG",
       [&] { CompressWebp(upright, out, true); },
       {{"cwebp", {"-lossless", "-o", out, "--", upright}}}},
      {"webp lossy from a turned JPEG",
       [&] { CompressWebp(jpg, out, false); },
       {{"cwebp", {"-o", out, "--", turned}}}},
      {"webp lossless from a turned JPEG",
       [&] { CompressWebp(jpg, out, true); },
       {{"cwebp", {"-lossless", "-o", out, "--", turned}}}},
      {"webp lossy from PNG",
       [&] { CompressWebp(png, out, false); },
       {{"cwebp", {"-o", out, "--", png}}}},
      {"webp lossy from GIF",
       [&] { CompressWebp(gif, out, false); },
       {{"gif2webp", {"-lossy", "-o", out, "--", gif}}}},
      {"webp lossless from GIF",
       [&] { CompressWebp(gif, out, true); },
       {{"gif2webp", {"-o", out, "--", gif}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Comes first in the round because it would also erase the instruction given on the next line.
    ResetRecords();
    Tell("pngquant-mod", "COPY", png);  // a whole PNG, so the chain goes on
    c.run();
    std::vector<std::string> want_calls;
    for (const Call& call : c.want) want_calls.push_back(call.first);
    // Checked apart from the arguments, since the argument records alone would not show the order
    // of the programs or an unexpected extra one.
    EXPECT_THAT(Calls(), ElementsAreArray(want_calls));
    for (const Call& call : c.want) {
      EXPECT_THAT(Args(call.first), ElementsAreArray(call.second))
          << call.first;
    }
    EXPECT_FALSE(Exists(turned)) << "the turned copy is left behind";
    src_.ExpectUnchanged();
  }
}

// What a program does and what the adapter must make of it.
struct Behaviour {
  const char* stdout_text;
  const char* stderr_text;
  int exit_code;
};

// The smallest outputs that pass the adapters' whole-output checks.
const char kWholeGif[] = "GIF89a-screen-;";
// A lossless stream header (signature 0x2F, a 1x1 canvas) and 3 bytes, so
// that the source's metadata can be put in.
const std::string kWholeWebp("RIFF\x14\0\0\0WEBPVP8L\x08\0\0\0\x2f\0\0\0\0abc",
                             28);

// Pins how exit code and standard error combine. With exit code 0 the text alone decides: a listed
// fragment is forgiven and other text becomes the error as it stands. With a non-zero code the
// error is "exit status N", followed by '|' and the text when there is any, and the returned
// output is empty even if the program printed something, as the "part" case shows.
TEST_F(StandInTest, WarningListsForgiveOnlyFinishedRuns) {
  const std::string gif = src_.Path("small_50x50.gif");
  const std::string jpg = src_.Path("exif_icc_xmp_thumb.jpg");
  const std::string out = src_.Out("x");
  const std::string webp = src_.Path("whole.webp");
  // The RIFF size field holds 0x14, which is 20: the 28 bytes of the file less the 8 bytes of the
  // RIFF tag and size. The length check therefore accepts it.
  WriteFileOrDie(webp, kWholeWebp);
  struct Case {
    const char* program;
    Behaviour b;
    std::function<CodecOutput()> run;
    const char* want_out;  // nullptr: not checked
    const char* want_err;  // nullptr: success
  } cases[] = {
      {"gifsicle",
       {kWholeGif, "gifsicle: warning: too many colors, using local", 0},
       [&] { return DoGifsicle(gif, std::nullopt); },
       kWholeGif,
       nullptr},
      {"gifsicle",
       {kWholeGif, "warning: huge GIF, conserving memory", 0},
       [&] { return DoGifsicle(gif, std::nullopt); },
       kWholeGif,
       nullptr},
      {"gifsicle",
       {kWholeGif, "trailing garbage after GIF ignored", 0},
       [&] { return DoGifsicle(gif, std::nullopt); },
       kWholeGif,
       nullptr},
      {"gifsicle",
       {kWholeGif, "Too Many Colors", 0},
       [&] { return DoGifsicle(gif, std::nullopt); },
       kWholeGif,
       "Too Many Colors"},
      {"gifsicle",
       {"GIF", "", 0},
       [&] { return Gifsicle(gif, out); },
       "GIF",  // standard output is not the image when a file is written
       nullptr},
      // A non-zero exit is a failure even when a forgiven warning came with
      // it: an empty GIF must never pass as a result.
      {"gifsicle",
       {"part", "missing 9590 pixels\ntoo many colors", 1},
       [&] { return DoGifsicle(gif, std::nullopt); },
       "",
       "exit status 1|missing 9590 pixels\ntoo many colors"},
      {"gifsicle",
       {"", "", 1},
       [&] { return Gifsicle(gif, out); },
       "",
       "exit status 1"},
      {"cwebp",
       {"", "Output: 1234 bytes Y-U-V-All-PSNR", 0},
       [&] { return CompressWebp(jpg, out, false); },
       "",
       nullptr},
      {"cwebp",
       {"", "Saving file failed", 0},
       [&] { return CompressWebp(jpg, out, false); },
       "",
       "Saving file failed"},
      {"cwebp",
       {"", "Error! wrote 0 bytes", 255},
       [&] { return CompressWebp(jpg, out, false); },
       "",
       "exit status 255|Error! wrote 0 bytes"},
      {"gif2webp",
       {"", "Saved 812 bytes", 0},
       [&] { return CompressWebp(gif, out, true); },
       "",
       nullptr},
      {"cjpeg-mod",
       {"", "Corrupt JPEG data: 4 extraneous bytes", 1},
       [&] { return DoCjpeg(jpg, 67); },
       "",
       "exit status 1|Corrupt JPEG data: 4 extraneous bytes"},
      {"cjpeg-mod",
       {"raw", "Premature end of JPEG file\n", 0},
       [&] { return DoCjpeg(jpg, 67); },
       "raw",
       "Premature end of JPEG file\n"},
      {"advpng",
       {"summary", "", 0},
       [&] { return Advpng(out); },
       "summary",
       nullptr},
      {"advdef",
       {"summary", "a note", 0},
       [&] { return Advdef(out); },
       "summary",
       "a note"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + ": " + c.b.stderr_text);
    ResetRecords();
    Tell(c.program, "STDOUT", c.b.stdout_text);
    Tell(c.program, "STDERR", c.b.stderr_text);
    Tell(c.program, "EXIT", std::to_string(c.b.exit_code));
    // Files written are whole, so only the warning lists decide.
    Tell("gifsicle", "WRITE", kWholeGif);
    Tell("cwebp", "COPY", webp);
    Tell("gif2webp", "COPY", webp);
    // Advpng and Advdef rewrite this file in place and check it afterwards, so a whole PNG has to
    // be there although no quantiser ran before them.
    WriteFileOrDie(out, src_.Original("rgb_nochunks.png"));
    CodecOutput o = c.run();
    if (c.want_out) {
      EXPECT_EQ(o.out, c.want_out);
    }
    if (c.want_err == nullptr) {
      // The streamed text is evaluated only when the expectation fails, which is exactly when
      // there is an error to read.
      EXPECT_FALSE(o.err.has_value()) << o.err->text();
    } else {
      // An assertion and not an expectation, because the next line reads the error and would have
      // none.
      ASSERT_TRUE(o.err.has_value());
      EXPECT_EQ(o.err->text(), c.want_err);
    }
    src_.ExpectUnchanged();
  }
}

// A fragment may stand anywhere in the text, and one match from the list is enough. An absent
// error stays absent.
TEST(ResumeInWarningListTest, FirstContainedFragmentForgives) {
  const std::vector<std::string> list = {"too many colors", "bytes"};
  EXPECT_FALSE(resumeInWarningList(std::nullopt, list).has_value());
  EXPECT_FALSE(resumeInWarningList(base::Error("x too many colors y"), list));
  EXPECT_FALSE(resumeInWarningList(base::Error("812 bytes"), list));
  // Differs from the listed "too many colors" only in its first letter, which is enough to keep
  // the error.
  base::Error kept("Too many colors");
  base::MaybeError r = resumeInWarningList(kept, list);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, kept);  // the same error, not a copy of its text
  // With an empty list nothing can match, so every error stays.
  EXPECT_TRUE(resumeInWarningList(base::Error("bytes"), {}).has_value());
}

// A minimal JPEG whose EXIF block is not TIFF, followed by an XMP packet.
std::string JpegWithBrokenExif() {
  // The two length bytes of a JPEG segment are big-endian and count themselves but not the marker,
  // hence the + 2. The 14-byte EXIF payload gets the length 16, written as 00 10.
  auto segment = [](char type, const std::string& payload) {
    size_t n = payload.size() + 2;
    return std::string("\xff") + type + static_cast<char>(n >> 8) +
           static_cast<char>(n & 0xff) + payload;
  };
  // Order of the pieces: start marker, the EXIF block with "ZZ" where a TIFF header has "II" or
  // "MM", the XMP packet, a scan header, two bytes of scan data and the end marker. The payload
  // lengths are passed explicitly because the payloads contain zero bytes, at which a plain C
  // string would end.
  return std::string("\xff\xd8") +
         segment('\xe1', std::string("Exif\0\0ZZ\0\0\0\0\0\0", 14)) +
         segment('\xe1',
                 std::string("http://ns.adobe.com/xap/1.0/\0<x/>", 34)) +
         segment('\xda', std::string("\x01\x01\x00\x00\x3f\x00", 6)) +
         "\x12\x34\xff\xd9";
}

// Feeds canned encoder output through the post-processing: first a JPEG whose EXIF cannot be
// parsed, then the same one with a forgiven warning, then three outputs that are not whole JPEGs.
TEST_F(StandInTest, DoCjpegPostProcessing) {
  const std::string jpg = src_.Path("exif_icc_xmp_thumb.jpg");
  const std::string canned = src_.Out("canned.jpg");
  WriteFileOrDie(canned, JpegWithBrokenExif());
  // The bytes are passed by file name because they contain zeros, which an environment variable
  // cannot carry.
  Tell("cjpeg-mod", "CAT", canned);

  // A thumbnail that cannot be removed is a note, not a failure; XMP goes.
  ::testing::internal::CaptureStdout();
  CodecOutput o = DoCjpeg(jpg, 67);
  std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(o.err.has_value()) << o.err->text();
  // The note goes to standard output, which is why the call above is captured; the caller sees a
  // plain success.
  EXPECT_THAT(printed, HasSubstr("warning: DoCjpeg StripThumbnail err: "));
  EXPECT_THAT(o.out, StartsWith("\xff\xd8"));
  // The EXIF block survives although its thumbnail could not be looked for, whereas the XMP packet
  // behind it is still removed. One failed clean-up step must not stop the other.
  EXPECT_THAT(o.out, HasSubstr("Exif"));
  EXPECT_EQ(o.out.find("ns.adobe.com"), std::string::npos);
  // Scan data and end marker have to pass through untouched.
  EXPECT_THAT(o.out, testing::EndsWith("\x12\x34\xff\xd9"));

  // A forgiven warning leaves the output to post-processing as usual.
  Tell("cjpeg-mod", "STDERR", "Corrupt JPEG data: 4 extraneous bytes");
  CodecOutput warned = DoCjpeg(jpg, 67);
  ASSERT_FALSE(warned.err.has_value()) << warned.err->text();
  // The instruction to print the canned JPEG still holds, since no ResetRecords came between, so
  // both runs must give the same bytes.
  EXPECT_EQ(warned.out, o.out);

  // Output that is no JPEG is returned unparsed beside the parse error.
  ResetRecords();
  Tell("cjpeg-mod", "STDOUT", "not a jpeg");
  CodecOutput bad = DoCjpeg(jpg, 67);
  ASSERT_TRUE(bad.err.has_value());
  EXPECT_EQ(bad.err->text(), "cjpeg-mod output is not a whole JPEG (10 bytes)");
  // The raw output stays available next to the error, unlike after a non-zero exit, where it is
  // empty.
  EXPECT_EQ(bad.out, "not a jpeg");

  // Silent success with nothing on standard output is no JPEG either.
  ResetRecords();
  CodecOutput empty = DoCjpeg(jpg, 67);
  ASSERT_TRUE(empty.err.has_value());
  EXPECT_EQ(empty.err->text(),
            "cjpeg-mod output is not a whole JPEG (0 bytes)");

  // A JPEG cut off inside its segments is refused too.
  ResetRecords();
  // Nine bytes are the start marker, the EXIF marker with its length 00 10, and "Exi". The segment
  // promises 14 bytes of payload and has 3.
  WriteFileOrDie(canned, JpegWithBrokenExif().substr(0, 9));
  Tell("cjpeg-mod", "CAT", canned);
  ::testing::internal::CaptureStdout();
  CodecOutput cut = DoCjpeg(jpg, 67);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(cut.err.has_value());
  EXPECT_EQ(cut.err->text(), "cjpeg-mod output is not a whole JPEG (9 bytes)");
  src_.ExpectUnchanged();
}

// Follows the three ways Cjpeg can end: the encoder fails, the file is written, or the file cannot
// be created.
TEST_F(StandInTest, CjpegWritesOnlyGoodOutput) {
  const std::string jpg = src_.Path("exif_icc_xmp_thumb.jpg");
  const std::string out = src_.Out("x.jpg");
  const std::string canned = src_.Out("canned.jpg");
  WriteFileOrDie(canned, JpegWithBrokenExif());

  // The encoder fails: nothing is written and the failure is printed.
  Tell("cjpeg-mod", "EXIT", "1");
  Tell("cjpeg-mod", "STDERR", "Not a JPEG file");
  ::testing::internal::CaptureStdout();
  CodecOutput failed = Cjpeg(jpg, out);
  std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(failed.err.has_value());
  EXPECT_EQ(failed.err->text(), "exit status 1|Not a JPEG file");
  // The printed line names the output path, not the source, and repeats the returned error in
  // full.
  EXPECT_THAT(printed, HasSubstr("DoCjpeg " + out +
                                 " err: exit status 1|Not a JPEG file\n"));
  // After a failed encode not even an empty file may appear, since its existence could be taken
  // for a result.
  EXPECT_FALSE(Exists(out));

  // Success: the file holds exactly the returned bytes, mode 0666 & ~umask.
  ResetRecords();
  Tell("cjpeg-mod", "CAT", canned);
  // With the mask at 0 the file shows the permission bits the adapter asked for. Under the common
  // mask 022 the same request would give 0644.
  const uint32_t old_mask = platform::testing::SetCreationMask(0);
  ::testing::internal::CaptureStdout();
  CodecOutput ok = Cjpeg(jpg, out);
  ::testing::internal::GetCapturedStdout();
  // Put back before the first assertion, because a failed assertion leaves the test and the mask
  // would stay changed for the whole process.
  platform::testing::SetCreationMask(old_mask);
  ASSERT_FALSE(ok.err.has_value()) << ok.err->text();
  EXPECT_EQ(ReadFileOrDie(out), ok.out);
  EXPECT_EQ(fs::status(out).permissions() & fs::perms::all,
            static_cast<fs::perms>(0666));

  // A file that cannot be written gives the file system's error.
  const std::string nowhere = src_.Path("no_such_dir/x.jpg");
  ::testing::internal::CaptureStdout();
  CodecOutput unwritable = Cjpeg(jpg, nowhere);
  printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(unwritable.err.has_value());
  EXPECT_EQ(unwritable.err->text(),
            "open " + nowhere + ": " + testing_util::NotFoundText());
  EXPECT_THAT(printed, HasSubstr(nowhere));
  src_.ExpectUnchanged();
}

// Pins that exit code 99, and no neighbouring code, leads to the copy, and that any other failure
// ends the chain before the optimiser starts. Text on standard error is ignored with 99 ("too
// low") but is an error with exit code 0 ("libpng warning").
TEST_F(StandInTest, CompressPngQuantiserOutcomes) {
  const std::string png = src_.Path("rgb_nochunks.png");
  const std::string gama = src_.Path("rgba16_gama.png");
  const std::string out = src_.Out("x.png");
  // Stands for the quantiser's result: any whole PNG other than the sources.
  const std::string quantised =
      testing_util::TestDataPath("formats/basn3p08.png");
  // want_calls also shows which optimiser was picked, which depends on the colour chunks of the
  // source and not on how the quantiser ended.
  struct Case {
    const char* label;
    std::string source;
    Behaviour quantiser;
    std::vector<std::string> want_calls;
    const char* want_err;
    bool want_copy;  // the output is a byte-for-byte copy of the source
  } cases[] = {
      {"quantised",
       png,
       {"", "", 0},
       {"pngquant-mod", "advpng"},
       nullptr,
       false},
      {"quality not reached: copy, then optimise",
       png,
       {"", "", 99},
       {"pngquant-mod", "advpng"},
       nullptr,
       true},
      {"quality not reached, colour chunk",
       gama,
       {"", "too low", 99},
       {"pngquant-mod", "advdef"},
       nullptr,
       true},
      {"quantiser fails",
       png,
       {"", "error reading", 25},
       {"pngquant-mod"},
       "exit status 25|error reading",
       false},
      {"exit 98 is not 99",
       png,
       {"", "", 98},
       {"pngquant-mod"},
       "exit status 98",
       false},
      {"quantiser warns",
       png,
       {"", "libpng warning", 0},
       {"pngquant-mod"},
       "libpng warning",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ResetRecords();
    // The output of the previous case must not satisfy the file checks of this one.
    fs::remove(out);
    Tell("pngquant-mod", "STDERR", c.quantiser.stderr_text);
    Tell("pngquant-mod", "EXIT", std::to_string(c.quantiser.exit_code));
    // Written in every case, including the failing ones. For exit code 99 the adapter therefore
    // has to replace an existing file with the source and not just fill an empty place.
    Tell("pngquant-mod", "COPY", quantised);
    const uint32_t old_mask = platform::testing::SetCreationMask(0);
    CodecOutput o = CompressPng(c.source, out);
    platform::testing::SetCreationMask(old_mask);
    EXPECT_THAT(Calls(), ElementsAreArray(c.want_calls));
    if (c.want_err) {
      ASSERT_TRUE(o.err.has_value());
      EXPECT_EQ(o.err->text(), c.want_err);
    } else {
      EXPECT_FALSE(o.err.has_value()) << o.err->text();
    }
    if (c.want_copy) {
      // The optimisers are told nothing here and leave the file as it is, so the copy can be
      // compared byte for byte. For the source with a gAMA chunk this also shows that putting the
      // colour chunks back into their own picture changes nothing.
      EXPECT_TRUE(ReadFileOrDie(out) == ReadFileOrDie(c.source));
      EXPECT_EQ(fs::status(out).permissions() & fs::perms::all,
                static_cast<fs::perms>(0666));
    } else if (c.want_err) {
      // After an error the file of the quantiser is still there unchanged: the adapter neither
      // removes nor edits it, as clean-up belongs to the caller.
      EXPECT_TRUE(ReadFileOrDie(out) == ReadFileOrDie(quantised));
    } else {
      // The quantised picture, with the source's colour chunks instead of
      // its own (the stand-in's gAMA goes: the source had none).
      auto want = PNGWithColorChunks(ReadFileOrDie(quantised),
                                     PNGColorChunks(ReadFileOrDie(c.source)));
      ASSERT_TRUE(want);
      EXPECT_TRUE(ReadFileOrDie(out) == *want);
      // Only the case with a successful quantiser gets here. Its source has no colour chunks, so
      // the chunk of the quantised picture has to be gone, not merely joined by others.
      EXPECT_TRUE(PNGColorChunks(ReadFileOrDie(out)).empty());
    }
    src_.ExpectUnchanged();
  }

  // The optimiser's failure and printout come back unchanged.
  ResetRecords();
  // The quantiser succeeds this time, so the error below can only come from the second program of
  // the chain.
  Tell("pngquant-mod", "COPY", quantised);
  Tell("advpng", "STDOUT", "summary");
  Tell("advpng", "STDERR", "boom");
  Tell("advpng", "EXIT", "1");
  CodecOutput o = CompressPng(png, out);
  ASSERT_TRUE(o.err.has_value());
  EXPECT_EQ(o.err->text(), "exit status 1|boom");
}

// Source and output are one path here, so anything the quantiser writes replaces the source.
TEST_F(StandInTest, CompressPngSameInputAndOutputKeepsPicture) {
  // The size search quantises a file onto itself; when quality cannot be
  // reached the file must come back byte for byte.
  const std::string png = src_.Out("self.png");
  const std::string bytes = src_.Original("noise_rgba.png");
  WriteFileOrDie(png, bytes);
  // The partial write and exit code 99 together are the hard case. The picture can come back only
  // if its bytes were read before the quantiser started; copying the source afterwards would copy
  // "half-written".
  Tell("pngquant-mod", "WRITE", "half-written");
  Tell("pngquant-mod", "EXIT", "99");
  CodecOutput o = CompressPng(png, png);
  ASSERT_FALSE(o.err.has_value()) << o.err->text();
  EXPECT_TRUE(ReadFileOrDie(png) == bytes);
}

// A program that exits 0 after writing only part of its output (as the real
// ones do on a full disk) has failed: the result must not be used.
TEST_F(StandInTest, CutShortOutputOfASuccessfulRunIsAnError) {
  const std::string gif = src_.Path("small_50x50.gif");
  const std::string jpg = src_.Path("exif_icc_xmp_thumb.jpg");
  const std::string png = src_.Path("rgb_nochunks.png");
  const std::string out = src_.Out("x");
  const std::string png_bytes = src_.Original("rgb_nochunks.png");
  const std::string half_png = src_.Path("half.png");
  // Cut in the middle, the file keeps a valid PNG start but lacks the closing IEND chunk.
  WriteFileOrDie(half_png, png_bytes.substr(0, png_bytes.size() / 2));
  const std::string whole_webp = kWholeWebp;
  const std::string half_webp = src_.Path("half.webp");
  // The RIFF size still says 20, which asks for a file of 28 bytes, while only 16 are there.
  WriteFileOrDie(half_webp, whole_webp.substr(0, 16));
  const std::string empty = src_.Path("empty");
  WriteFileOrDie(empty, "");

  // program is the one whose output is damaged and also the one the error must name. The cwebp
  // case without an instruction to write shows the other way to fail: its "Saved 1234 bytes" is
  // forgiven, but there is no file to check, so the error is the one from opening it.
  struct Case {
    const char* label;
    const char* program;
    const char* what;  // FAKE_<program>_<what>
    std::string value;
    std::function<CodecOutput()> run;
    std::string want_err;
  } cases[] = {
      {"gifsicle file cut before the trailer", "gifsicle", "WRITE",
       "GIF89a-screen-", [&] { return Gifsicle(gif, out); },
       "gifsicle output " + out + " is not a whole GIF (14 bytes)"},
      {"gifsicle file empty", "gifsicle", "COPY", empty,
       [&] {
         return DoGifsicle(gif, GifOption{out, 20, 10});
       },
       "gifsicle output " + out + " is not a whole GIF (0 bytes)"},
      {"gifsicle standard output cut", "gifsicle", "STDOUT", "GIF89a-scr",
       [&] { return DoGifsicle(gif, std::nullopt); },
       "gifsicle output is not a whole GIF (10 bytes)"},
      {"gifsicle standard output empty", "gifsicle", "STDOUT", "",
       [&] { return DoGifsicle(gif, std::nullopt); },
       "gifsicle output is not a whole GIF (0 bytes)"},
      {"cwebp half a file", "cwebp", "COPY", half_webp,
       [&] { return CompressWebp(jpg, out, false); },
       "cwebp output " + out + " is not a whole WebP (16 bytes)"},
      {"cwebp wrote nothing", "cwebp", "STDERR", "Saved 1234 bytes",
       [&] { return CompressWebp(png, out, true); },
       "cwebp output " + out + ": " + testing_util::NotFoundText()},
      {"gif2webp half a file", "gif2webp", "COPY", half_webp,
       [&] { return CompressWebp(gif, out, true); },
       "gif2webp output " + out + " is not a whole WebP (16 bytes)"},
      {"pngquant half a file", "pngquant-mod", "COPY", half_png,
       [&] { return CompressPng(png, out); },
       "pngquant-mod output " + out + " is not a whole PNG (" +
           std::to_string(png_bytes.size() / 2) + " bytes)"},
      {"pngquant alone", "pngquant-mod", "COPY", half_png,
       [&] { return Pngquant(png, out); },
       "pngquant-mod output " + out + " is not a whole PNG (" +
           std::to_string(png_bytes.size() / 2) + " bytes)"},
      {"advpng left half a file", "advpng", "STDOUT", "",
       [&] {
         WriteFileOrDie(out, png_bytes.substr(0, 100));
         return Advpng(out);
       },
       "advpng output " + out + " is not a whole PNG (100 bytes)"},
      {"advdef left half a file", "advdef", "STDOUT", "",
       [&] {
         // Prepared inside the run for the same reason as in the advpng case.
         WriteFileOrDie(out, png_bytes.substr(0, 100));
         return Advdef(out);
       },
       "advdef output " + out + " is not a whole PNG (100 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ResetRecords();
    // Needed for the case that writes nothing, which would otherwise find and accept or reject a
    // file from an earlier case.
    fs::remove(out);
    Tell(c.program, c.what, c.value);
    CodecOutput o = c.run();
    ASSERT_TRUE(o.err.has_value());
    EXPECT_EQ(o.err->text(), c.want_err);
    // The damaged program must be the last one called. After a half-written quantiser result, for
    // instance, advpng must not start.
    EXPECT_EQ(Calls().back(), c.program);
    src_.ExpectUnchanged();
  }

  // The same programs with whole outputs succeed.
  ResetRecords();
  Tell("gifsicle", "STDOUT", kWholeGif);
  EXPECT_FALSE(DoGifsicle(gif, std::nullopt).err.has_value());
  WriteFileOrDie(src_.Path("whole.webp"), whole_webp);
  Tell("cwebp", "COPY", src_.Path("whole.webp"));
  EXPECT_FALSE(CompressWebp(jpg, out, false).err.has_value());
}

// The sources are judged before a program is chosen, so a wrong, empty or missing file must leave
// the call log empty.
TEST_F(StandInTest, NothingRunsForUnusableSources) {
  WriteFileOrDie(src_.Path("picture.bmp"),
                 std::string("BM\x36\x00\x00\x00", 6));
  // Its .jpg name does not help it: with no content there is no picture format to recognise.
  WriteFileOrDie(src_.Path("empty.jpg"), "");
  const std::string missing = src_.Path("missing.png");
  struct Case {
    const char* label;
    std::function<CodecOutput()> run;
    // Compared as a prefix, and an empty prefix matches any text. The missing WebP source
    // therefore only has to give some error, while the missing PNG has its wording fixed.
    std::string want_err_prefix;
  } cases[] = {
      {"webp from BMP",
       [&] {
         return CompressWebp(src_.Path("picture.bmp"), src_.Out("w"), false);
       },
       "unsupported format for webp compressions"},
      {"webp from empty file",
       [&] {
         return CompressWebp(src_.Path("empty.jpg"), src_.Out("w"), true);
       },
       "unsupported format for webp compressions"},
      {"webp from missing file",
       [&] { return CompressWebp(missing, src_.Out("w"), true); }, ""},
      {"png from missing file",
       [&] { return CompressPng(missing, src_.Out("p")); },
       "open " + missing + ": " + testing_util::NotFoundText()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ResetRecords();
    CodecOutput o = c.run();
    ASSERT_TRUE(o.err.has_value());
    EXPECT_THAT(o.err->text(), StartsWith(c.want_err_prefix));
    EXPECT_THAT(Calls(), IsEmpty());
  }
  src_.ExpectUnchanged();
}

// ---- The real programs of the tool folder ----

// A CMYK JPEG (libjpeg-turbo's cjpeg cannot make one).
std::string CmykJpeg(int w, int h) {
  // The 4 asks for four components per pixel. The first grows with x and the second with y, and
  // both stay below 255: with w = 32 the last column gets 31 * 255 / 32 = 247.
  return testing_util::EncodeJpeg(w, h, 4, [w, h](int x, int y) {
    return testing_util::Samples{static_cast<uint8_t>(x * 255 / w),
                                 static_cast<uint8_t>(y * 255 / h), 40, 10};
  });
}

// What the EXIF block of a JPEG says, read straight from its TIFF bytes.
struct ExifSummary {
  // Stays false when the JPEG cannot be parsed or has no EXIF block of useful size; the other
  // fields are then still at their defaults.
  bool found = false;
  int orientation = 0;
  uint32_t next_ifd = 0;  // where IFD1 (the thumbnail's) starts, 0: none
  // Counts the whole segment payload, including the 6 bytes "Exif\0\0" that block leaves out.
  size_t size = 0;
  std::string block;
};

// Reads the TIFF structure by hand, independently of the code that edits it, so that a mistake in
// the editing cannot hide itself.
ExifSummary ReadExif(const std::string& jpeg) {
  ExifSummary s;
  auto chunks = ParseJPGChunks(jpeg);
  if (!chunks) return s;
  auto exif = chunks->GetExif();
  // 14 bytes are the 6-byte "Exif\0\0" prefix and the 8-byte TIFF header; with less there is no
  // directory offset to read.
  if (!exif || exif->Data().size() < 14) return s;
  // TIFF offsets count from the TIFF header, so the prefix is cut off and the offsets can be used
  // as string positions.
  const std::string t = exif->Data().substr(6);
  bool le = t[0] == 'I';
  // The bytes go through uint8_t because char may be signed, and a byte such as 0xFF would
  // otherwise turn into a negative number and spoil the sum.
  auto u16 = [&](size_t p) -> uint32_t {
    uint8_t a = t[p], b = t[p + 1];
    return le ? a | b << 8 : a << 8 | b;
  };
  auto u32 = [&](size_t p) -> uint32_t {
    return le ? u16(p) | u16(p + 2) << 16 : u16(p) << 16 | u16(p + 2);
  };
  uint32_t ifd0 = u32(4);
  uint32_t n = u16(ifd0);
  for (uint32_t i = 0; i < n; ++i) {
    // A directory is a 2-byte entry count followed by entries of 12 bytes. With the directory at
    // 8, entry 1 starts at 8 + 2 + 12 = 22.
    size_t e = ifd0 + 2 + 12 * i;
    // The value field begins 8 bytes into an entry. The orientation is a 16-bit value stored right
    // there, in the first two bytes of the field under either byte order.
    if (u16(e) == 0x0112) s.orientation = static_cast<int>(u16(e + 8));
  }
  // The offset of the next directory follows the last entry: with the directory at 8 and 10
  // entries it is at 8 + 2 + 120 = 130.
  s.next_ifd = u32(ifd0 + 2 + 12 * n);
  s.found = true;
  s.size = exif->Data().size();
  s.block = t;
  return s;
}

// Also false when the JPEG cannot be parsed, so a positive result proves both that the file is
// readable and that the marker is there.
bool HasMarker(const std::string& jpeg, uint8_t type) {
  auto chunks = ParseJPGChunks(jpeg);
  if (!chunks) return false;
  for (const auto& c : chunks->Chunks) {
    if (c->Type() == type) return true;
  }
  return false;
}

class RealProgramsTest : public ::testing::Test {
 protected:
  // True when the program is missing (the caller skips).
  static bool Missing(const char* program) {
    // The suffix is what the platform adds to program files, so the same short names work on each
    // platform.
    return !platform::Status(platform::JoinPath(
        TOOL_BIN_DIR,
        std::string(program) + std::string(platform::ExecutableSuffix())));
  }

  ScopedToolFolder tools_{TOOL_BIN_DIR};
  Sources src_;
};

// A macro and not a function because GTEST_SKIP returns from the function it stands in, which has
// to be the test body itself.
#define SKIP_WITHOUT(program)                                        \
  if (Missing(program)) {                                            \
    GTEST_SKIP() << program << " is not in " TOOL_BIN_DIR            \
                 << " (run scripts/setup and build codec_programs)"; \
  }

TEST_F(RealProgramsTest, CjpegKeepsExifAndIccDropsXmpAndThumbnail) {
  SKIP_WITHOUT("cjpeg-mod");
  const std::string src = src_.Path("exif_icc_xmp_thumb.jpg");
  const std::string out = src_.Out("x.jpg");
  ::testing::internal::CaptureStdout();
  CodecOutput o = Cjpeg(src, out);
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(o.err.has_value()) << o.err->text();
  const std::string jpeg = ReadFileOrDie(out);
  EXPECT_EQ(jpeg, o.out);

  // 0xC2 is the frame marker of a progressive JPEG; a baseline file would carry 0xC0 instead.
  EXPECT_TRUE(HasMarker(jpeg, 0xC2)) << "not progressive";
  EXPECT_TRUE(HasMarker(jpeg, 0xE2)) << "ICC profile lost";
  EXPECT_NE(jpeg.find("ICC_PROFILE"), std::string::npos);
  EXPECT_EQ(jpeg.find("ns.adobe.com/xap"), std::string::npos) << "XMP kept";

  ExifSummary before = ReadExif(src_.Original("exif_icc_xmp_thumb.jpg"));
  ExifSummary after = ReadExif(jpeg);
  ASSERT_TRUE(before.found);
  ASSERT_TRUE(after.found);
  // Makes sure that the fixture really has a thumbnail directory. Without it the next check would
  // pass even if nothing were removed.
  EXPECT_NE(before.next_ifd, 0u);
  EXPECT_EQ(after.next_ifd, 0u) << "thumbnail kept";
  EXPECT_LT(after.size, before.size);
  // The orientation stays 6 because the pixels are stored as they were; only the tag tells a
  // viewer to turn them. Dropping or resetting it would show the photo on its side.
  EXPECT_EQ(after.orientation, 6);
  // Everything before IFD1 (IFD0, the EXIF sub-IFD and their values) stays.
  EXPECT_EQ(after.block.substr(0, 8), before.block.substr(0, 8));
  EXPECT_NE(after.block.find("Canon EOS 40D"), std::string::npos);

  auto picture = openImage(out);
  ASSERT_TRUE(picture.has_value()) << picture.error().text();
  // The stored size, before any turning: 100 by 68, while the same photo becomes 68 by 100 as a
  // WebP.
  EXPECT_EQ(picture->width, 100);
  EXPECT_EQ(picture->height, 68);
  src_.ExpectUnchanged();
}

TEST_F(RealProgramsTest, DoCjpegOnUnusualSources) {
  SKIP_WITHOUT("cjpeg-mod");
  // Made at run time, so it is not among the fixtures whose bytes Sources remembers.
  WriteFileOrDie(src_.Path("cmyk.jpg"), CmykJpeg(32, 24));
  struct Case {
    const char* file;
    const char* want_err;  // nullptr: a decodable JPEG comes back
    int width, height;
  } cases[] = {
      {"grey.jpg", nullptr, 100, 68},
      {"corrupt_junk_before_eoi.jpg", nullptr, 100, 68},
      {"truncated_60pct.jpg", "Premature end of JPEG file", 0, 0},
      {"cmyk.jpg", nullptr, 32, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Read here instead of taken from Sources because the CMYK file has no remembered original.
    const std::string before = ReadFileOrDie(src_.Path(c.file));
    ::testing::internal::CaptureStdout();
    CodecOutput o = DoCjpeg(src_.Path(c.file), DefaultCjpegQuality);
    ::testing::internal::GetCapturedStdout();
    if (c.want_err) {
      ASSERT_TRUE(o.err.has_value());
      // Only part of the text is compared, so the program may add words of its own around the
      // message.
      EXPECT_THAT(o.err->text(), HasSubstr(c.want_err));
    } else {
      ASSERT_FALSE(o.err.has_value()) << o.err->text();
      auto picture = DecodeImageBytes(o.out);
      ASSERT_TRUE(picture.has_value()) << picture.error().text();
      EXPECT_EQ(picture->width, c.width);
      EXPECT_EQ(picture->height, c.height);
    }
    EXPECT_TRUE(ReadFileOrDie(src_.Path(c.file)) == before);
  }
}

// Runs the whole chain on pictures that can be quantised and on noise that cannot, so both ways
// through CompressPng meet the real exit codes.
TEST_F(RealProgramsTest, PngQuantisedOrCopiedThenOptimised) {
  SKIP_WITHOUT("pngquant-mod");
  SKIP_WITHOUT("advpng");
  SKIP_WITHOUT("advdef");
  for (const char* file : {"rgb_nochunks.png", "rgba16_gama.png"}) {
    SCOPED_TRACE(file);
    const std::string out = src_.Out(file);
    CodecOutput o = CompressPng(src_.Path(file), out);
    ASSERT_FALSE(o.err.has_value()) << o.err->text();
    EXPECT_LT(fs::file_size(out), src_.Original(file).size());
    auto picture = openImage(out);
    ASSERT_TRUE(picture.has_value()) << picture.error().text();
  }

  // Noise cannot reach quality 10: the quantiser exits 99 and the output
  // keeps the source's pixels exactly.
  ExecResult q = Execute("pngquant-mod", {src_.Path("noise_rgba.png"),
                                          "--output=" + src_.Out("q.png"),
                                          "--quality=10-98", "-f", "--strip"});
  // Confirms that the noise fixture really triggers the copy. If the quantiser managed it after
  // all, the pixel comparison below would be testing the wrong path.
  EXPECT_EQ(q.exit_code, 99);
  const std::string out = src_.Out("noise.png");
  CodecOutput o = CompressPng(src_.Path("noise_rgba.png"), out);
  ASSERT_FALSE(o.err.has_value()) << o.err->text();
  auto want = openImage(src_.Path("noise_rgba.png"));
  auto got = openImage(out);
  ASSERT_TRUE(want.has_value());
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // Together with the pixels this rules out a palette picture that happens to have equally many
  // bytes: the colour model has to stay that of the source.
  EXPECT_EQ(got->model, want->model);
  EXPECT_TRUE(got->pix == want->pix);
  src_.ExpectUnchanged();
}

// Compares the chunks of each result with those of its source, once with separate files and once
// with a file compressed onto itself.
TEST_F(RealProgramsTest, PngKeepsItsColourChunksAndNoOtherMetadata) {
  SKIP_WITHOUT("pngquant-mod");
  SKIP_WITHOUT("advpng");
  SKIP_WITHOUT("advdef");
  struct Case {
    const char* file;
    bool in_place;
    std::vector<std::string> want_color;  // types, in order
  } cases[] = {
      // A screenshot's display profile (and a tEXt that must go).
      {"rgb_iccp_text.png", true, {"iCCP"}},
      {"rgb_iccp_text.png", false, {"iCCP"}},
      {"rgba16_gama.png", false, {"gAMA"}},
      {"rgb_nochunks.png", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.in_place ? " in place" : ""));
    const std::string original = ReadFileOrDie(src_.Path(c.file));
    std::string out = src_.Out(c.file);
    if (c.in_place) {
      // The in-place case works on a copy, so the fixture stays intact and the original bytes
      // remain available for the comparison.
      out = src_.Out(std::string("in_place_") + c.file);
      WriteFileOrDie(out, original);
    }
    CodecOutput o = CompressPng(c.in_place ? out : src_.Path(c.file), out);
    ASSERT_FALSE(o.err.has_value()) << o.err->text();
    const std::string result = ReadFileOrDie(out);
    EXPECT_LT(result.size(), original.size());

    std::vector<std::string> color;
    // Collects whatever is not one of the five chunk types that make up the picture. A text chunk
    // that was kept would land in this list and break the comparison.
    for (const std::string& t : PngChunkTypes(result)) {
      if (t != "IHDR" && t != "PLTE" && t != "tRNS" && t != "IDAT" &&
          t != "IEND") {
        color.push_back(t);
      }
    }
    EXPECT_EQ(color, c.want_color) << "only the colour chunks stay";
    // The very bytes of the source's chunks, right after IHDR.
    EXPECT_EQ(PNGColorChunks(result), PNGColorChunks(original));
    auto types = PngChunkTypes(result);
    // Guards the index below, which reaches up to 1 + want_color.size() - 1.
    ASSERT_GE(types.size(), 1 + c.want_color.size());
    for (size_t i = 0; i < c.want_color.size(); ++i) {
      EXPECT_EQ(types[1 + i], c.want_color[i]);
    }
    auto picture = openImage(out);
    ASSERT_TRUE(picture.has_value()) << picture.error().text();
  }
  src_.ExpectUnchanged();
}

TEST_F(RealProgramsTest, GifsicleLossyResizeAndFailures) {
  SKIP_WITHOUT("gifsicle");
  const std::string gif = src_.Path("small_50x50.gif");

  CodecOutput plain = DoGifsicle(gif, std::nullopt);
  ASSERT_FALSE(plain.err.has_value()) << plain.err->text();
  auto p = DecodeImageBytes(plain.out);
  ASSERT_TRUE(p.has_value()) << p.error().text();
  EXPECT_EQ(p->width, 50);

  // The source is 50 by 50, so 20 by 10 also shows that the given size is taken exactly and the
  // proportions are not kept.
  CodecOutput resized = DoGifsicle(gif, GifOption{"", 20, 10});
  ASSERT_FALSE(resized.err.has_value()) << resized.err->text();
  auto r = DecodeImageBytes(resized.out);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->width, 20);
  EXPECT_EQ(r->height, 10);

  const std::string out = src_.Out("g.gif");
  CodecOutput written = Gifsicle(gif, out);
  ASSERT_FALSE(written.err.has_value()) << written.err->text();
  // Writing to a file must give the same bytes as standard output; -o changes where the GIF goes,
  // not what it is.
  EXPECT_EQ(ReadFileOrDie(out), plain.out);

  // Damaged pixels: gifsicle exits 1 and also warns "too many colors".
  CodecOutput damaged =
      DoGifsicle(src_.Path("missing_pixels_5f.gif"), std::nullopt);
  ASSERT_TRUE(damaged.err.has_value());
  EXPECT_THAT(damaged.err->text(), StartsWith("exit status 1|"));
  // The program may have printed part of a picture before it failed, and that part must not come
  // back as image data.
  EXPECT_EQ(damaged.out, "");
  src_.ExpectUnchanged();
}

TEST_F(RealProgramsTest, WebpEncodersSizeSummaryIsForgiven) {
  SKIP_WITHOUT("cwebp");
  SKIP_WITHOUT("gif2webp");
  // Both values are needed per encoder because a forgotten flag shows up only on one side: cwebp
  // without one is lossy, gif2webp without one is lossless.
  struct Case {
    const char* file;
    bool lossless;
  } cases[] = {{"exif_icc_xmp_thumb.jpg", false},
               {"exif_icc_xmp_thumb.jpg", true},
               {"rgb_nochunks.png", true},
               {"small_50x50.gif", false},
               {"small_50x50.gif", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.lossless ? " lossless" : " lossy"));
    const std::string out = src_.Out(std::string(c.file) + ".webp");
    CodecOutput o = CompressWebp(src_.Path(c.file), out, c.lossless);
    ASSERT_FALSE(o.err.has_value()) << o.err->text();
    std::string webp = ReadFileOrDie(out);
    ASSERT_GT(webp.size(), 16u);
    EXPECT_EQ(webp.substr(0, 4), "RIFF");
    EXPECT_EQ(webp.substr(8, 4), "WEBP");
    // VP8L is the lossless bitstream, VP8 (or an animation) the lossy one.
    bool vp8l = webp.find("VP8L") != std::string::npos;
    EXPECT_EQ(vp8l, c.lossless);
  }
  src_.ExpectUnchanged();
}

// The payload of the first chunk of a kind in a RIFF WebP, if any.
std::optional<std::string> WebpChunk(const std::string& webp,
                                     const std::string& fourcc) {
  // Skips the "RIFF" tag, the file size and the "WEBP" tag, 4 bytes each; the first chunk follows.
  size_t pos = 12;
  while (pos + 8 <= webp.size()) {
    const auto* u = reinterpret_cast<const uint8_t*>(webp.data() + pos + 4);
    // The size is little-endian. The top byte is widened before the shift so that it cannot run
    // into the sign bit of an int.
    const size_t n = u[0] | u[1] << 8 | u[2] << 16 | size_t{u[3]} << 24;
    if (webp.compare(pos, 4, fourcc) == 0) return webp.substr(pos + 8, n);
    // Chunks start at even offsets and an odd payload is followed by one padding byte that its
    // size does not count: a payload of 5 moves on by 8 + 5 + 1 = 14.
    pos += 8 + n + (n & 1);
  }
  return std::nullopt;
}

// The picture dwebp decodes from a WebP file, or nothing when dwebp is not
// installed (or, under Wine, is a Linux program).
std::optional<Image> DecodeWithDwebp(const std::string& webp,
                                     const std::string& ppm) {
  const std::string dwebp = "/usr/bin/dwebp";
  if (platform::kIsWindows || !platform::Status(dwebp)) return std::nullopt;
  platform::ProgramRun run;
  EXPECT_FALSE(platform::RunProgram(dwebp, {webp, "-ppm", "-o", ppm}, "", run));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::string b = ReadFileOrDie(ppm);
  Image im;
  int maxval = 0, used = 0;
  // %n stores how many characters were read and does not count in the return value, so 3 means
  // that all three numbers were found.
  if (std::sscanf(b.c_str(), "P6 %d %d %d%n", &im.width, &im.height, &maxval,
                  &used) != 3) {
    ADD_FAILURE() << "dwebp wrote no PPM";
    return std::nullopt;
  }
  // Exactly one whitespace byte separates the header from the samples. For a header "P6 68 100
  // 255" used is 13 and the samples begin at 14; skipping whitespace in general could swallow a
  // sample.
  const size_t at = size_t(used) + 1;
  im.pix.assign(b.begin() + std::ptrdiff_t(at), b.end());
  // Three samples of one byte for each pixel; a wrong start offset or a cut-short file shows up
  // here.
  EXPECT_EQ(im.pix.size(), size_t(im.width) * size_t(im.height) * 3);
  return im;
}

// The mean absolute difference of two RGB pictures of one size (grey ones
// are compared on their first sample).
double MeanDifference(const Image& a, const Image& b) {
  // 255 is the largest difference two 8-bit samples can have, so pictures of different size fail
  // every closeness limit instead of being read out of range.
  if (a.width != b.width || a.height != b.height) return 255;
  double sum = 0;
  const size_t n = size_t(a.width) * size_t(a.height);
  for (size_t i = 0; i < n; ++i) {
    // Each picture is stepped by its own number of channels, so a grey source can be compared with
    // the RGB that dwebp writes. The samples become int first, so the difference can be negative.
    sum += std::abs(int(a.pix[i * size_t(a.Channels())]) -
                    int(b.pix[i * size_t(b.Channels())]));
  }
  return sum / double(n);
}

// Follows one WebP through three layers: the size and flags in its header, the embedded profile
// and EXIF block, and, where dwebp is available, the decoded pixels.
TEST_F(RealProgramsTest, WebpIsUprightAndKeepsProfileAndExif) {
  SKIP_WITHOUT("cwebp");
  struct Case {
    const char* file;
    bool lossless;
    int orientation;    // the source's
    int width, height;  // as shown
    bool exif;
  } cases[] = {
      {"exif_icc_xmp_thumb.jpg", false, 6, 68, 100, true},
      {"exif_icc_xmp_thumb.jpg", true, 6, 68, 100, true},
      {"grey.jpg", false, 6, 68, 100, true},
      {"upright.jpg", false, 1, 100, 68, true},
      {"upright.jpg", true, 1, 100, 68, true},
      {"rgb_iccp_text.png", false, 1, 32, 32, false},
      {"rgb_iccp_text.png", true, 1, 32, 32, false},
  };
  // The fixture with its orientation set to 1: the same photo, upright as
  // stored.
  std::string upright = src_.Original("exif_icc_xmp_thumb.jpg");
  {
    auto chunks = ParseJPGChunks(upright);
    ASSERT_TRUE(chunks.has_value());
    // A reference into the parsed segment, so the change made through the span on the next line is
    // contained in the bytes put together afterwards.
    std::string& d = chunks->GetExif()->Data();
    // The first 6 bytes are the "Exif\0\0" prefix; the TIFF data that holds the orientation comes
    // after them.
    ASSERT_TRUE(SetTiffOrientation(std::span<char>(d).subspan(6), 1));
    upright = *chunks->Bytes();
    WriteFileOrDie(src_.Path("upright.jpg"), upright);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.lossless ? " lossless" : " lossy"));
    const std::string source = src_.Path(c.file);
    const std::string out = src_.Out(std::string(c.file) + ".webp");
    CodecOutput o = CompressWebp(source, out, c.lossless);
    ASSERT_FALSE(o.err.has_value()) << o.err->text();
    // The upright copy made for cwebp stands beside the output and has to be gone once the run is
    // over.
    EXPECT_FALSE(Exists(out + ".pnm"));
    const std::string webp = ReadFileOrDie(out);
    auto f = ReadWebPFeatures(webp);
    ASSERT_TRUE(f.has_value()) << f.error().text();
    EXPECT_EQ(f->width, c.width);
    EXPECT_EQ(f->height, c.height);
    EXPECT_TRUE(f->icc);
    EXPECT_EQ(f->exif, c.exif);

    const std::string bytes = ReadFileOrDie(source);
    std::string icc;
    if (std::string(c.file).ends_with(".png")) {
      icc = *PNGICCProfile(bytes);
    } else {
      icc = ParseJPGChunks(bytes)->ICCProfile();
    }
    ASSERT_FALSE(icc.empty());
    // Byte for byte the profile of the source. An absent chunk compares unequal too, so it needs
    // no check of its own.
    EXPECT_EQ(WebpChunk(webp, "ICCP"), icc);
    if (c.exif) {
      auto exif = WebpChunk(webp, "EXIF");
      ASSERT_TRUE(exif.has_value());
      // The pixels are already turned, so the tag must say 1. With the 6 of the source a viewer
      // would turn the photo a second time.
      EXPECT_EQ(TiffOrientation(*exif), 1);
      EXPECT_NE(exif->find("Canon EOS 40D"), std::string::npos);
      // In a WebP the block starts directly with the TIFF header, without the "Exif\0\0" that
      // precedes it in a JPEG.
      EXPECT_EQ(exif->substr(0, 4), std::string("II*\0", 4));
      // The parser takes a span of writable characters, so it gets a copy of its own.
      std::string t = *exif;
      auto tiff = parseTiff(std::span<char>(t));
      ASSERT_TRUE(tiff.has_value());
      EXPECT_EQ(tiff->Ifds.size(), 1u) << "thumbnail kept";
    }

    // The pixels are turned the right way: nearer the source shown under its
    // orientation than under the opposite turn.
    auto decoded = DecodeWithDwebp(out, out + ".ppm");
    // Without dwebp the header and metadata checks above still count; only the pixel comparison is
    // left out.
    if (!decoded) continue;
    auto stored = openImage(source);
    ASSERT_TRUE(stored.has_value());
    // Turns the source in memory the way its tag asks, which gives the picture a viewer would
    // show.
    auto shown = ApplyOrientation(*stored, c.orientation);
    ASSERT_TRUE(shown.has_value());
    const double near = MeanDifference(*decoded, *shown);
    // The limit is a mean difference per pixel in sample steps, kept tight for lossless output and
    // wide enough for lossy coding otherwise.
    EXPECT_LT(near, c.lossless ? 0.5 : 8.0);
    if (c.orientation == 6) {
      // Orientation 8 is the opposite quarter turn and gives the same 68 by 100, so the size
      // checks cannot tell the two apart. The margin grows with the coding loss: a difference of 2
      // to the right picture requires more than 16 to the wrong one.
      EXPECT_GT(MeanDifference(*decoded, *ApplyOrientation(*stored, 8)),
                3 * near + 10);
    }
  }
  src_.ExpectUnchanged();
}

// A small file system of its own, full after 64 KB; unmounted on every way
// out. Needs the right to mount (root).
class SmallTmpfs {
 public:
  SmallTmpfs() {
    // A failed mount is only noted, since it usually means missing rights; the test asks mounted()
    // and skips with the reason.
    if (auto e =
            platform::testing::MountSmallFileSystem(dir_.str(), 64 * 1024)) {
      why_ = e->text;
    } else {
      mounted_ = true;
    }
  }
  ~SmallTmpfs() {
    // Runs before the members are destroyed, so the file system is gone by the time dir_ removes
    // its folder. Nothing is unmounted that was not mounted here.
    if (mounted_) platform::testing::Unmount(dir_.str());
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  std::string Join(const std::string& name) const { return dir_.Join(name); }
  // Gives the next case the full 64 KB again. Meant for plain files directly in the folder, which
  // is what the cases leave there.
  void Clear() const {
    for (const auto& e : fs::directory_iterator(dir_.path())) fs::remove(e);
  }

 private:
  testing_util::ScopedTempDir dir_;
  bool mounted_ = false;
  std::string why_;
};

// Runs the real programs into a file system that is too small for their output. Some of them may
// report success all the same, so this checks that the adapters notice.
TEST_F(RealProgramsTest, FullDiskIsAnErrorNotACutShortResult) {
  SKIP_WITHOUT("gifsicle");
  SKIP_WITHOUT("cwebp");
  SKIP_WITHOUT("gif2webp");
  SKIP_WITHOUT("pngquant-mod");
  SKIP_WITHOUT("advpng");
  SKIP_WITHOUT("advdef");
  const std::string big_gif =
      testing_util::CorpusPath("gif/gen_still_1024x768_photo_dither.gif");
  const std::string gif =
      testing_util::CorpusPath("gif/still_500x375_photo.gif");
  const std::string photo =
      testing_util::CorpusPath("png/gen_photo_640x480_rgba_vignette.png");
  const std::string big_png =
      testing_util::CorpusPath("png/gen_photo_1280x850_rgb.png");
  const std::string logo =
      testing_util::CorpusPath("png/logo_306x275_rgba_nochunks.png");
  for (const std::string& f : {big_gif, gif, photo, big_png, logo}) {
    if (!fs::exists(f)) GTEST_SKIP() << f << " is missing";
  }
  SmallTmpfs disk;
  if (!disk.mounted()) {
    GTEST_SKIP() << "cannot mount a small tmpfs: " << disk.why();
  }
  const std::string out = disk.Join("out");
  struct Case {
    const char* label;
    // 56 << 10 is 57344 bytes and leaves 8 KB of the 64 KB; 60 << 10 leaves 4 KB. The smaller
    // outputs need this to run out of space as well.
    size_t filler;  // bytes taken before the run
    std::function<CodecOutput()> run;
  } cases[] = {
      {"gifsicle, disk full at 64 KB", 0,
       [&] { return Gifsicle(big_gif, out); }},
      {"gifsicle, 8 KB left", 56 << 10, [&] { return Gifsicle(gif, out); }},
      {"gifsicle resizing, 8 KB left", 56 << 10,
       [&] {
         return DoGifsicle(gif, GifOption{out, 400, 300});
       }},
      {"cwebp lossless", 0, [&] { return CompressWebp(photo, out, true); }},
      {"cwebp lossy, 4 KB left", 60 << 10,
       [&] { return CompressWebp(photo, out, false); }},
      {"gif2webp", 0, [&] { return CompressWebp(big_gif, out, true); }},
      {"pngquant", 0, [&] { return CompressPng(big_png, out); }},
      {"advpng in place", 0,
       [&] {
         // The picture has to fit on the disk as it is, otherwise the copy itself would throw; the
         // space runs out only when the program rewrites it.
         fs::copy_file(logo, out);
         return Advpng(out);
       }},
      {"advdef in place", 0,
       [&] {
         fs::copy_file(logo, out);
         return Advdef(out);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Emptied before the filler is written, because the leftovers of the previous case would take
    // up space that the filler size does not allow for.
    disk.Clear();
    if (c.filler > 0) {
      WriteFileOrDie(disk.Join("filler"), std::string(c.filler, 'x'));
    }
    CodecOutput o = c.run();
    // Only the presence of an error counts. It may be the program's own failure or the
    // whole-output check, depending on whether the program noticed the full disk.
    EXPECT_TRUE(o.err.has_value()) << "a cut-short output passed as success";
  }
}

TEST_F(RealProgramsTest, ConcurrentAdaptersKeepTheirOwnFiles) {
  SKIP_WITHOUT("cjpeg-mod");
  SKIP_WITHOUT("pngquant-mod");
  SKIP_WITHOUT("advpng");
  SKIP_WITHOUT("gifsicle");
  SKIP_WITHOUT("cwebp");
  constexpr int kRuns = 8;
  std::vector<std::thread> threads;
  // Sized before the threads start. Each thread writes only the elements of its own index, so no
  // lock is needed and no vector is moved while in use.
  std::vector<std::string> errors(kRuns);
  std::vector<std::string> outs(kRuns);
  for (int i = 0; i < kRuns; ++i) {
    // i is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because the threads are joined before these variables end.
    threads.emplace_back([&, i] {
      CodecOutput o;
      std::string out = src_.Out(std::to_string(i));
      // Eight runs give each adapter two at once, such as the JPEG runs 0 and 4 with qualities 50
      // and 54. Both read the same source, but their output paths differ by index.
      switch (i % 4) {
        case 0:
          o = DoCjpeg(src_.Path("exif_icc_xmp_thumb.jpg"), 50 + i);
          break;
        case 1:
          o = CompressPng(src_.Path("rgb_nochunks.png"), out);
          break;
        case 2:
          o = DoGifsicle(src_.Path("small_50x50.gif"), std::nullopt);
          break;
        case 3:
          // Turned upright through a copy of its own beside each output.
          o = CompressWebp(src_.Path("exif_icc_xmp_thumb.jpg"), out, i > 4);
          break;
      }
      // Threads only store what they got; the expectations follow after the join, so a failure is
      // reported with the index of its run.
      errors[i] = o.err ? o.err->text() : "";
      // The PNG and WebP adapters write files, so their picture is read back from disk; the other
      // two return it.
      outs[i] = i % 4 == 1 || i % 4 == 3 ? ReadFileOrDie(out) : o.out;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(errors[i], "");
    if (i % 4 == 3) {
      auto f = ReadWebPFeatures(outs[i]);
      ASSERT_TRUE(f.has_value()) << f.error().text();
      // The turned size together with both metadata flags shows that no run picked up the
      // temporary copy or the half-finished output of another.
      EXPECT_EQ(f->width, 68);
      EXPECT_EQ(f->height, 100);
      EXPECT_TRUE(f->icc && f->exif);
    } else {
      EXPECT_TRUE(DecodeImageBytes(outs[i]).has_value());
    }
  }
  src_.ExpectUnchanged();
}

// Images whose paths, or whose outputs' temporary names, are longer than a
// Windows program that is not long-path aware can open: from just under
// MAX_PATH (the pipeline's temporary names push the output over it) to well
// past it. A stand-in that refuses such names as those programs do stands
// in for each codec; every run must reach it with names it can open and
// leave its output at the long path.
TEST(CodecLongPathsTest, ProgramsGetNamesTheyCanOpen) {
  if (!platform::kIsWindows) {
    GTEST_SKIP() << "the programs of this platform open names of any length";
  }
  testing_util::ScopedTempDir bin;
  for (const char* p : {"pngquant-mod", "advdef", "advpng", "gifsicle"}) {
    // A compiled program rather than the script of the other tests, since this test runs only on
    // Windows.
    fs::copy_file(CODEC_STAND_IN,
                  bin.path() / (std::string(p) +
                                std::string(platform::ExecutableSuffix())));
  }
  ScopedToolFolder tools(bin.str());
  const std::string png =
      ReadFileOrDie(testing_util::TestDataPath("codecs/noise_rgba.png"));
  const std::string gif =
      ReadFileOrDie(testing_util::TestDataPath("codecs/small_50x50.gif"));
  testing_util::ScopedTempDir dir;
  // Each round aims at a source path a few characters below the given length. For 230 the source
  // has about 226 characters and fits into the 260 of MAX_PATH, while the output, 44 longer, does
  // not; for 320 both are beyond it.
  for (size_t length : {200, 230, 258, 320}) {
    std::string folder = dir.str();
    // Adds folders of up to 40 characters until only room for the file name is left. The 12 set
    // aside cover the separators and "in.png" with a little to spare.
    while (folder.size() + 12 < length) {
      folder = platform::JoinPath(
          folder,
          std::string(std::min<size_t>(40, length - folder.size() - 12), 'd'));
      // The rounds share their first folder levels, so a level may already exist from a shorter
      // length and is then reused.
      if (!platform::Status(folder)) ASSERT_FALSE(platform::MakeFolder(folder));
    }
    const std::string in = platform::JoinPath(folder, "in.png");
    // Prints the real length of the source path on a failure, since it depends on the temporary
    // folder.
    SCOPED_TRACE(in.size());
    WriteFileOrDie(in, png);
    WriteFileOrDie(platform::JoinPath(folder, "in.gif"), gif);
    // Named as the pipeline names its outputs: 44 characters more.
    const std::string out = in + "." + std::string(39, 'u') + ".png";
    CodecOutput q = Pngquant(in, out);
    ASSERT_FALSE(q.err) << q.err->text();
    EXPECT_EQ(ReadFileOrDie(out), png);
    // Both take the one path they rewrite, so the same check serves for each; the file must still
    // hold the picture afterwards.
    for (auto rewrite : {Advdef, Advpng}) {
      CodecOutput a = rewrite(out);
      ASSERT_FALSE(a.err) << a.err->text();
      EXPECT_EQ(ReadFileOrDie(out), png);
    }
    // Four characters longer again, so the GIF run gets a name of its own and does not meet the
    // PNG from the runs before.
    const std::string gifOut = out + ".gif";
    CodecOutput g = Gifsicle(platform::JoinPath(folder, "in.gif"), gifOut);
    ASSERT_FALSE(g.err) << g.err->text();
    EXPECT_EQ(ReadFileOrDie(gifOut), gif);
    EXPECT_EQ(ReadFileOrDie(in), png) << "the image is never written";
  }
}

}  // namespace
}  // namespace img
