/*
 * Exercises the search that shrinks a JPEG, PNG or GIF to a wanted byte size, by changing either
 * the scale or the JPEG quality. Most tests go through a fixture that installs a scripted runner
 * in place of the codec programs, so each test decides how large an attempt turns out and then
 * checks the recorded calls, the returned bytes and the files left behind. The scale search is
 * also driven directly through a callback that invents sizes. The last fixture runs the real
 * programs and skips when one is not installed. The codec runner is shared global state, so it is
 * set before a test and reset after it.
 */
#include "task/target_size.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "img/codec_runner.h"
#include "img/codec_runner_testing.h"
#include "img/decode.h"
#include "img/image.h"
#include "img/jpeg_segments.h"
#include "img/png_encoder.h"
#include "platform/files.h"
#include "platform/path_rules.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "task/errors.h"
#include "testing/test_jpeg.h"
#include "testing/test_util.h"

namespace task {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing_util::ReadFileOrDie;
using testing_util::WriteFileOrDie;

// What the pipeline passes for a requested size.
constexpr double kTolerance = 0.05 / 0.95;

// The smallest byte strings the codec adapters accept as whole outputs.
std::string FakeJpeg(size_t size, char fill = 'j') {
  // SOI, then bytes that are not a marker (the segment scan stops there and
  // keeps them as the remainder), then EOI.
  return "\xff\xd8" + std::string(size - 4, fill) + "\xff\xd9";
}
// The signature takes 8 bytes and the closing chunk 12, so size must be at least 20; below that
// the unsigned subtraction wraps and the string constructor throws.
std::string FakePng(size_t size, char fill = 'p') {
  static const std::string sig("\x89PNG\r\n\x1a\n", 8);
  // The explicit length keeps the leading zero bytes, where a plain C string would end at the
  // first one.
  static const std::string iend("\0\0\0\0IEND\xae\x42\x60\x82", 12);
  return sig + std::string(size - sig.size() - iend.size(), fill) + iend;
}
// Six header bytes plus the one-byte trailer make 7, the smallest size this accepts.
std::string FakeGif(size_t size) {
  return "GIF89a" + std::string(size - 7, 'g') + ";";
}

// Directory iteration has no defined order, so the names are sorted to let tests compare them with
// a fixed list.
std::vector<std::string> FilesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Returns the value after the first "-quality", or -1 when the flag is absent or is the last
// argument with nothing after it.
int QualityArg(const std::vector<std::string>& args) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-quality") return std::stoi(args[i + 1]);
  }
  return -1;
}
// Understands both spellings the tools are called with: "--output=PATH", whose prefix is 9
// characters long, and "-o PATH" as two arguments. Answers use it to write the file where the
// program would have put it.
std::string OutputArg(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].starts_with("--output=")) return args[i].substr(9);
    if (args[i] == "-o" && i + 1 < args.size()) return args[i + 1];
  }
  return "";
}

// Stands in for the codec programs: records each call and answers through
// `answer`.
class FakeRunner : public img::CodecRunner {
 public:
  using Answer = std::function<img::ExecResult(
      const std::string& name, const std::vector<std::string>& args)>;
  img::ExecResult Run(const std::string& name,
                      const std::vector<std::string>& args) override {
    // Recorded before the answer runs, so a call is counted even when the scripted answer reports
    // a failure.
    calls.emplace_back(name, args);
    if (answer) return answer(name, args);
    // With no script set, a program seems to succeed but prints nothing and writes no file.
    return Success("");
  }
  // The error member stays unset; a test that wants a failure builds the ExecResult itself.
  static img::ExecResult Success(std::string out) {
    img::ExecResult r;
    r.out = std::move(out);
    r.exit_code = 0;
    return r;
  }
  // Only cjpeg-mod calls count, in call order, so the list shows the path of a quality search. A
  // call without the flag would appear as -1.
  std::vector<int> Qualities() const {
    std::vector<int> q;
    for (const auto& [name, args] : calls) {
      if (name == "cjpeg-mod") q.push_back(QualityArg(args));
    }
    return q;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> n;
    for (const auto& c : calls) n.push_back(c.first);
    return n;
  }

  // May be replaced between cases. Scripts often capture loop variables by reference, so each one
  // must be replaced before its variables are used up.
  Answer answer;
  // Program name and arguments for each call in order. Tests that loop over cases clear it by
  // hand, since the runner lives as long as the fixture.
  std::vector<std::pair<std::string, std::vector<std::string>>> calls;
};

// Gives each test an empty temporary folder and a fresh runner, with log output swallowed by an
// empty sink.
class TargetSizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The global holds a bare pointer to a member of this fixture, so TearDown has to reset it
    // before the fixture is destroyed.
    img::SetCodecRunner(&fake_);
    base::log::SetSinkForTesting([](std::string_view) {});
  }
  void TearDown() override {
    base::log::SetSinkForTesting({});
    img::SetCodecRunner(nullptr);
  }
  // Tests work on a copy, because searches put attempt files next to the input and the folder
  // listing is checked afterwards.
  std::string Copy(const std::string& testdata, const std::string& as) {
    std::string path = dir_.Join(as);
    WriteFileOrDie(path, ReadFileOrDie(testing_util::TestDataPath(testdata)));
    return path;
  }
  std::vector<std::string> FilesInDir() const { return FilesIn(dir_.path()); }

  testing_util::ScopedTempDir dir_;
  FakeRunner fake_;
};

// The exponent form starts at 1e6 on the large side and below 1e-4 on the small side: 123456 stays
// plain while 1234567 becomes 1.234567e+06. Digits are not cut to six as with a plain %g.
TEST(TraceNumberTest, PrintsShortestFormLikeTheTraceFormat) {
  EXPECT_EQ(FormatTraceNumber(0.0), "0");
  EXPECT_EQ(FormatTraceNumber(4000.0), "4000");
  EXPECT_EQ(FormatTraceNumber(3183.5), "3183.5");
  EXPECT_EQ(FormatTraceNumber(0.1), "0.1");
  EXPECT_EQ(FormatTraceNumber(123456.0), "123456");
  EXPECT_EQ(FormatTraceNumber(1e6), "1e+06");
  EXPECT_EQ(FormatTraceNumber(1234567.0), "1.234567e+06");
  EXPECT_EQ(FormatTraceNumber(0.00012), "0.00012");
  EXPECT_EQ(FormatTraceNumber(0.00001), "1e-05");
  EXPECT_EQ(FormatTraceNumber(-2.5), "-2.5");
  EXPECT_EQ(FormatTraceNumber(60.0f), "60");
  EXPECT_EQ(FormatTraceNumber(22.5f), "22.5");
  // Widened to double, 0.99f would need many more digits, so the float argument has to be
  // formatted as a float.
  EXPECT_EQ(FormatTraceNumber(0.99f), "0.99");  // float digits, not double's
}

TEST(ModelTest, ScaleModelsAsFitted) {
  // The expected 2.0 equals ((9 - 1) / 2) ^ 0.5, numbers small enough to check by hand.
  EXPECT_DOUBLE_EQ(dLinearPow(9, 2, 1, 0.5), 2.0);
  // The constants are repeated here in full, so any change to a fitted model must be made on
  // purpose in both places. The argument is the wanted share of the current size, the result the
  // scale for both sides.
  EXPECT_DOUBLE_EQ(kJpegTargetSize.predictScale(0.5),
                   std::pow(0.5 / 1.01190624, 0.6900098946038866));
  EXPECT_DOUBLE_EQ(kPngTargetSize.predictScale(0.25),
                   std::pow(0.25 / 1.01152825, 0.5963734376201227));
  EXPECT_DOUBLE_EQ(kGifTargetSize.predictScale(0.1),
                   std::pow(0.1 / 1.01232135, 0.6466144457391677));
}

// The source is 4000x3000, so 99 % gives 3960x2970. That attempt is twice the target, the model is
// asked for a ratio of 0.5 and answers about 0.615, and the second attempt becomes 2459x1844.
TEST_F(TargetSizeTest, ScaleSearchStartsAt99PercentThenFollowsTheModel) {
  const std::string input = dir_.Join("big.jpg");
  WriteFileOrDie(input, testing_util::EncodeTestJpeg(4000, 3000, 1, 50));
  std::vector<std::pair<int, int>> tried;
  const int64_t target = 100000;
  const int64_t tolerant = 5000;
  ::testing::internal::CaptureStdout();
  SearchResult r = targetSizePredictSearch(
      input, target, tolerant,
      [&](int w, int h) -> SearchResult {
        // Recorded before the size is chosen, so the list already has one entry during the first
        // attempt.
        tried.emplace_back(w, h);
        // Twice the target first, then within the window.
        int64_t size = tried.size() == 1 ? 2 * target : target;
        return {"attempt" + std::to_string(tried.size()), size, std::nullopt};
      },
      kJpegTargetSize.predictScale);
  const std::string trace = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r.err.has_value()) << r.err->text();
  EXPECT_EQ(r.out, "attempt2");
  ASSERT_EQ(tried.size(), 2u);
  EXPECT_EQ(tried[0], std::make_pair(3960, 2970));
  const double ps = kJpegTargetSize.predictScale(0.5);
  // The cast drops the fraction, as the search does; rounding would be off by a pixel for some
  // scales.
  EXPECT_EQ(tried[1], std::make_pair(static_cast<int>(ps * 4000),
                                     static_cast<int>(ps * 3000)));
  // This trace line prints fixed six-decimal numbers, so std::to_string matches it, while the next
  // one uses the shortest form from FormatTraceNumber. The bounds are widths in pixels, from 0 to
  // the full 4000.
  EXPECT_THAT(trace, HasSubstr("percentValue min:0.000000 max:4000.000000 ps:" +
                               std::to_string(ps) +
                               " mid:" + std::to_string(ps * 4000) +
                               " initMax:4000.000000\n"));
  EXPECT_THAT(trace,
              HasSubstr("n: 200000 targetSize: 100000 tolerantSize: "
                        "5000 mid,min,max: " +
                        FormatTraceNumber(ps * 4000) + " 0 4000 rs: 100000\n"));
}

// The scale search's outcomes for scripted attempt sizes (target 1000,
// window 900..1100) on a 100x80 picture: the step rule of 10 pixels ends a
// search after a few attempts.
TEST_F(TargetSizeTest, ScaleSearchOutcomes) {
  const std::string input =
      Copy("formats/small_100x80_noexif.jpg", "small.jpg");
  struct Case {
    const char* label;
    // The last entry repeats once the list is used up, so {5000} means every attempt is 5000
    // bytes.
    std::vector<int64_t> sizes;  // per attempt; -1: the attempt fails
    std::function<double(double)> model;
    // Zero means the number of attempts is not checked, for cases where the step rule decides when
    // to stop.
    size_t want_attempts;
    // With no error wanted, "" means the last attempt below the window, which the loop works out
    // for itself.
    const char* want_out;  // attempt number as text, "" for none
    const char* want_err;  // nullptr: success
  } cases[] = {
      // The 99 % attempt only calibrates the model; the next one is judged.
      {"window hit by the model's first prediction",
       {1000},
       kJpegTargetSize.predictScale,
       2,
       "2",
       nullptr},
      // The 99 % attempt too large and nothing smaller found: a failure, not
      // a file above the target passed off as the result.
      {"all too large until the step rule",
       {5000},
       kJpegTargetSize.predictScale,
       0,
       "",
       "TARGET_SIZE_PREDICT_SEARCH_NOT_FOUND,5000"},
      {"99 % attempt too small, the rest too large: it stands",
       {500, 1500},
       kJpegTargetSize.predictScale,
       0,
       "1",
       nullptr},
      {"too small, then the step rule: the last too small attempt stands",
       {2000, 500, 1500, 1200, 1150, 1120},
       kJpegTargetSize.predictScale,
       0,
       "",
       nullptr},
      {"first attempt fails: its error unchanged",
       {-1},
       kJpegTargetSize.predictScale,
       1,
       "",
       "attempt failed"},
      {"later attempt fails: the error carries the last too large size",
       {3000, 2000, -1},
       kJpegTargetSize.predictScale,
       3,
       "",
       "attempt failed,2000"},
      {"empty first attempt: equal size bounds end the search",
       {0},
       kJpegTargetSize.predictScale,
       1,
       "",
       "TARGET_SIZE_PREDICT_SEARCH_NOT_FOUND"},
      {"model without a finite answer",
       {3000},
       [](double) { return std::nan(""); },
       1,
       "",
       "TARGET_SIZE_PREDICT_SEARCH_NOT_FOUND,3000"},
      {"model asks for more than the pixel limit",
       {3000},
       [](double) { return 1e6; },
       1,
       "",
       "scale search: 100000000x80000000 is above the pixel limit of "
       "268435456 pixels,3000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    size_t attempts = 0;
    // Follows the attempts below 900 bytes, the lower edge of the window. For sizes 2000, 500,
    // 1500 and so on it ends as "2", the attempt the search must fall back to.
    std::string last_too_small;
    SearchResult r = targetSizePredictSearch(
        input, 1000, 100,
        [&](int w, int h) -> SearchResult {
          // Small scales must not round a side down to zero, whatever the model predicts.
          EXPECT_GT(w, 0);
          EXPECT_GT(h, 0);
          size_t i = attempts++;
          int64_t size = i < c.sizes.size() ? c.sizes[i] : c.sizes.back();
          // The search has to pass this text on, adding a comma and the last too large size if
          // there was one: after 3000 and 2000 bytes it reads "attempt failed,2000".
          if (size < 0) return {"", 0, base::Error("attempt failed")};
          if (size < 900) last_too_small = std::to_string(i + 1);
          // The attempt number serves as the output, so the result tells which attempt was chosen
          // and not just how large it was.
          return {size == 0 ? "" : std::to_string(i + 1), size, std::nullopt};
        },
        c.model);
    if (c.want_attempts > 0) EXPECT_EQ(attempts, c.want_attempts);
    std::string want_out = c.want_out;
    // Only the case that leaves both expectations open gets here with an empty text.
    if (want_out.empty() && !c.want_err) want_out = last_too_small;
    if (c.want_err) {
      ASSERT_TRUE(r.err.has_value());
      EXPECT_EQ(r.err->text(), c.want_err);
    } else {
      ASSERT_FALSE(r.err.has_value()) << r.err->text();
      EXPECT_EQ(r.out, want_out);
    }
  }
  // A plain "not found" ends as the named error; one with a size never
  // equals it.
  SearchResult plain = targetSizePredictSearch(
      input, 1000, 100,
      [](int, int) {
        return SearchResult{"", 0, std::nullopt};
      },
      kJpegTargetSize.predictScale);
  // An attempt of 0 bytes is never a too large size, so nothing is appended and the error can be
  // compared as a value.
  ASSERT_TRUE(plain.err.has_value());
  EXPECT_EQ(*plain.err, errorTargetSizePredictSearchNotFound());
}

// The first pass at 800x600 and quality 67 is too large; the bisection then
// runs on the resized file at output and the chosen bytes overwrite it.
TEST_F(TargetSizeTest, QualityBisectionTriesMidpoints) {
  const std::string input = Copy("codecs/exif_icc_xmp_thumb.jpg", "in.jpg");
  const std::string output = dir_.Join("in.jpg.out");
  const int64_t target = 95000;  // a requested 100000
  std::string trace;
  struct Case {
    const char* label;
    std::function<size_t(int quality)> size;
    // The first entry is the first pass, the rest are midpoints rounded down between 20 and 100.
    // Too large moves the upper bound: 60, 40, 30, 25, 22. Too small moves the lower one: 60, 80,
    // 90, 95, 97. Both runs end before the bounds meet.
    std::vector<int> want_qualities;
    const char* want_err;  // nullptr: success with the last in-window or
                           // too-small attempt
    int want_quality;      // whose bytes end at output
  } cases[] = {
      {"every attempt too large",
       [](int) { return 200000; },
       {67, 60, 40, 30, 25, 22},
       "TARGET_SIZE_BINARY_SEARCH_NOT_FOUND,200000",
       0},
      {"every attempt too small",
       [](int q) { return q == 67 ? 200000 : 1000; },
       {67, 60, 80, 90, 95, 97},
       nullptr,
       97},
      {"too large at 60, within the window at 40",
       [](int q) { return q >= 60 ? 150000 : 95000; },
       {67, 60, 40},
       nullptr,
       40},
      {"too large at 60, too small at 40, within at 50",
       [](int q) { return q >= 60   ? 150000
                          : q <= 40 ? 50000
                                    : 99000; },
       {67, 60, 40, 50},
       nullptr,
       50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fake_.calls.clear();
    // Without this, bytes left by the previous case could stand in for a result this case did not
    // write.
    fs::remove(output);
    fake_.answer = [&](const std::string&,
                       const std::vector<std::string>& args) {
      const int q = QualityArg(args);
      // The quality doubles as the fill byte, so attempts of equal size still differ: the bytes
      // from quality 97 are not those from 95, although both have 1000.
      return FakeRunner::Success(FakeJpeg(c.size(q), static_cast<char>(q)));
    };
    // In order: width, height, the first pass's quality, then the lower and upper bound of the
    // bisection.
    CompressOption option{800, 600, 67, 20, 100};
    ::testing::internal::CaptureStdout();
    SearchResult r = CompressJPEG(input, output, target, kTolerance, option);
    trace += ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(fake_.Qualities(), c.want_qualities);
    // The first pass encodes the resized file at output; so do the others.
    for (const auto& [name, args] : fake_.calls) {
      EXPECT_EQ(args.back(), platform::ProgramPath(output));
    }
    if (c.want_err) {
      ASSERT_TRUE(r.err.has_value());
      EXPECT_EQ(r.err->text(), c.want_err);
      // A failed search takes its output away, even though the first pass had already written a
      // resized picture there.
      EXPECT_FALSE(fs::exists(output));
    } else {
      ASSERT_FALSE(r.err.has_value()) << r.err->text();
      const std::string got = ReadFileOrDie(output);
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing up to 200000 bytes of binary
      // data.
      EXPECT_TRUE(got == FakeJpeg(c.size(c.want_quality),
                                  static_cast<char>(c.want_quality)));
      EXPECT_TRUE(got == r.out);
    }
  }
  EXPECT_THAT(trace, HasSubstr("n: 200000 targetSize: 95000 tolerantSize: "
                               "5000 mid,min,max: 60 20 100\n"));
}

// A requested size as the pipeline passes it: 95 % of it is the target, the
// window is 5 % of the request wide, and a JPEG with dimensions starts at
// the plain compression's quality and bisects between 20 and 100.
TEST_F(TargetSizeTest, RequestedSizeSetsTheSearch) {
  EXPECT_EQ(kTargetShare, 0.95);
  EXPECT_EQ(kTargetTolerance, kTolerance);
  const std::string input = Copy("codecs/exif_icc_xmp_thumb.jpg", "in.jpg");
  const std::string output = dir_.Join("in.jpg.out");
  // 95000 is the target; 100000 lies inside the window, 100001 above it.
  fake_.answer = [](const std::string&, const std::vector<std::string>& args) {
    // The first pass at 67 lands one byte above the window and the first midpoint, 60, exactly on
    // its upper edge, so the search must stop after two calls and the edge must count as inside.
    return FakeRunner::Success(
        FakeJpeg(QualityArg(args) > 60 ? 100001 : 100000));
  };
  ::testing::internal::CaptureStdout();
  base::MaybeError e =
      CompressToRequestedSize("jpg", input, output, 100000, 800, 600);
  const std::string trace = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(e.has_value()) << e->text();
  EXPECT_EQ(fake_.Qualities(), (std::vector<int>{67, 60}));
  EXPECT_THAT(trace, HasSubstr("n: 100000 targetSize: 95000 tolerantSize: "
                               "5000 mid,min,max: 60 20 100\n"));
  EXPECT_TRUE(ReadFileOrDie(output) == FakeJpeg(100000));

  // Only the dimensions' low 32 bits count; beyond the pixel limit nothing
  // runs, whatever the format.
  fake_.calls.clear();
  // The width is 4294967296 + 70000, which keeps 70000 after the cut to 32 bits. The limit is
  // checked before the format, so the unsupported "webp" is not what gets reported.
  base::MaybeError huge = CompressToRequestedSize(
      "webp", input, output, 1000, (uint64_t{1} << 32) + 70000, 70000);
  ASSERT_TRUE(huge.has_value());
  EXPECT_EQ(huge->text(),
            "target dimensions 70000x70000 exceed the pixel limit of "
            "268435456");
  // Zero dimensions pass the limit check, which lets the format error show.
  base::MaybeError other =
      CompressToRequestedSize("webp", input, output, 1000, 0, 0);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(*other, errorFormatNotSupported());
  EXPECT_TRUE(fake_.calls.empty());
}

TEST_F(TargetSizeTest, NormalResultWithinOrBelowTheWindowStands) {
  const std::string input = Copy("codecs/exif_icc_xmp_thumb.jpg", "in.jpg");
  const std::string output = dir_.Join("out.jpg");
  // Far below the window, on its lower edge and on its upper edge.
  for (size_t size : {1000u, 90000u, 100000u}) {
    SCOPED_TRACE(size);
    fake_.calls.clear();
    fake_.answer = [&](const std::string&, const std::vector<std::string>&) {
      return FakeRunner::Success(FakeJpeg(size));
    };
    // The empty braces make an empty optional, not an option full of zeros, so no resize is asked
    // for and the first pass still uses quality 67.
    SearchResult r = CompressJPEG(input, output, 95000, kTolerance, {});
    ASSERT_FALSE(r.err.has_value()) << r.err->text();
    EXPECT_EQ(fake_.Qualities(), std::vector<int>{67});
    EXPECT_TRUE(ReadFileOrDie(output) == FakeJpeg(size));
  }
}

TEST_F(TargetSizeTest, RequestErrorsComeBeforeAnyWork) {
  const std::string input = Copy("codecs/exif_icc_xmp_thumb.jpg", "in.jpg");
  const std::string before = ReadFileOrDie(input);
  const std::string output = dir_.Join("out");
  using Entry =
      SearchResult (*)(const std::string&, const std::string&, int64_t, double,
                       const std::optional<CompressOption>&);
  // All three share one signature, so the same request checks run against each.
  for (Entry entry : {&CompressJPEG, &CompressPNG, &CompressGif}) {
    SearchResult zero = entry(input, output, 0, kTolerance, std::nullopt);
    ASSERT_TRUE(zero.err.has_value());
    EXPECT_EQ(*zero.err, errorTargetSizeRequired());

    // 70000 x 70000 would need gigabytes before any size is known.
    SearchResult huge = entry(input, output, 1000, kTolerance,
                              CompressOption{70000, 70000, 67, 20, 100});
    ASSERT_TRUE(huge.err.has_value());
    EXPECT_EQ(huge.err->text(),
              "target dimensions 70000x70000 exceed the pixel limit of "
              "268435456 pixels");
  }
  EXPECT_TRUE(fake_.calls.empty());
  EXPECT_FALSE(fs::exists(output));
  EXPECT_TRUE(ReadFileOrDie(input) == before);
  // Exactly at the limit the request goes on to the first pass.
  fake_.answer = [](const std::string&, const std::vector<std::string>& args) {
    // gifsicle delivers through its output file, unlike cjpeg-mod, whose picture is taken from
    // standard output; the script must therefore write the file itself.
    WriteFileOrDie(OutputArg(args), FakeGif(100));
    return FakeRunner::Success("");
  };
  SearchResult at_limit = CompressGif(input, output, 1000, kTolerance,
                                      CompressOption{16384, 16384, 0, 0, 0});
  // 16384 x 16384 is exactly 268435456 pixels, so the limit itself is allowed. The 100 bytes are
  // below the 1000 wanted and stand without a search.
  EXPECT_FALSE(at_limit.err.has_value());
  EXPECT_THAT(
      fake_.calls.at(0).second,
      ElementsAre("-O5", "--lossy=30", "-o", platform::ProgramPath(output),
                  "--resize=16384x16384", platform::ProgramPath(input)));
}

// PNG and GIF have no quality search: with dimensions and a first pass still
// too large the search fails and removes its output.
TEST_F(TargetSizeTest, NoQualitySearchForPngAndGif) {
  const std::string png = Copy("codecs/rgb_nochunks.png", "in.png");
  const std::string gif = Copy("codecs/small_50x50.gif", "in.gif");
  fake_.answer = [](const std::string& name,
                    const std::vector<std::string>& args) {
    // advpng gets no file from the script, so the 5000 bytes from pngquant-mod stay as they are.
    if (name == "pngquant-mod") WriteFileOrDie(OutputArg(args), FakePng(5000));
    if (name == "gifsicle") WriteFileOrDie(OutputArg(args), FakeGif(5000));
    return FakeRunner::Success("");
  };
  CompressOption dims{40, 30, 0, 0, 0};
  SearchResult p =
      CompressPNG(png, dir_.Join("png.out"), 1000, kTolerance, dims);
  SearchResult g =
      CompressGif(gif, dir_.Join("gif.out"), 1000, kTolerance, dims);
  for (const SearchResult* r : {&p, &g}) {
    ASSERT_TRUE(r->err.has_value());
    EXPECT_EQ(*r->err, errorNoQualityFound());
    EXPECT_EQ(r->err->text(), "NO_QUALITY_FOUND");
  }
  // One pass per format and no further attempts: PNG takes two programs, GIF one.
  EXPECT_THAT(fake_.Names(), ElementsAre("pngquant-mod", "advpng", "gifsicle"));
  EXPECT_THAT(FilesInDir(), ElementsAre("in.gif", "in.png"));
}

// Every JPEG attempt goes through input + "try.jpg", which never remains.
TEST_F(TargetSizeTest, TryJpgNeverRemains) {
  const std::string input = Copy("codecs/exif_icc_xmp_thumb.jpg", "in.jpg");
  const std::string try_jpg = input + "try.jpg";
  struct Case {
    const char* label;
    // Members are the output, the error and the exit code. The last case has a whole picture and
    // exit code 0 next to an error, and must still count as a failure.
    img::ExecResult answer;
    bool want_err;
  } cases[] = {
      {"encoder succeeds", FakeRunner::Success(FakeJpeg(500)), false},
      {"encoder fails", {"", base::Error("exit status 1|bad"), 1}, true},
      {"encoder warns", {FakeJpeg(500), base::Error("odd"), 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fake_.calls.clear();
    bool existed = false;
    fake_.answer = [&](const std::string&,
                       const std::vector<std::string>& args) {
      // The file has to be looked for while the encoder is being called, since it is gone once
      // changeSize returns.
      existed =
          args.back() == platform::ProgramPath(try_jpg) && fs::exists(try_jpg);
      return c.answer;
    };
    SearchResult a = kJpegTargetSize.changeSize(input, "", 50, 34);
    EXPECT_TRUE(existed) << "the encoder did not read try.jpg";
    EXPECT_EQ(a.err.has_value(), c.want_err);
    if (!c.want_err) EXPECT_EQ(a.size, 500);
    EXPECT_FALSE(fs::exists(try_jpg));
  }
  // The resize itself fails (not a JPEG): nothing remains either.
  const std::string png = Copy("codecs/rgb_nochunks.png", "x.png");
  SearchResult bad = kJpegTargetSize.changeSize(png, "", 10, 10);
  EXPECT_TRUE(bad.err.has_value());
  // Listing the whole folder also catches leftovers under a name other than the expected one.
  EXPECT_THAT(FilesInDir(), ElementsAre("in.jpg", "x.png"));
}

// A PNG search that ends by the step rule leaves the attempt it settled on
// (the last one too small) at output, not the later, too large attempt that
// overwrote that file.
TEST_F(TargetSizeTest, PngSearchLeavesTheSettledAttemptAtOutput) {
  const std::string input = dir_.Join("in.png");
  img::Image picture;
  picture.width = 400;
  picture.height = 300;
  picture.model = img::PixelModel::kGray;
  // Gray takes one byte per pixel, so the buffer is width times height.
  picture.pix.resize(400 * 300);
  for (size_t i = 0; i < picture.pix.size(); ++i) {
    picture.pix[i] = static_cast<uint8_t>(i * 7);
  }
  auto png = img::PNGImageToBytes(picture);
  ASSERT_TRUE(png.has_value());
  WriteFileOrDie(input, *png);
  const std::string output = dir_.Join("in.png.out");
  // First pass and 99 % attempt too large, then one too small, then too
  // large until the step rule.
  const std::vector<size_t> sizes = {5000, 5000, 500};
  std::vector<std::string> written;
  fake_.answer = [&](const std::string& name,
                     const std::vector<std::string>& args) {
    if (name == "pngquant-mod") {
      const size_t i = written.size();
      // Each attempt has its own fill letter, 'a', 'b', 'c' and so on, so that equal sizes can
      // still be told apart.
      std::string bytes = FakePng(i < sizes.size() ? sizes[i] : 2000,
                                  static_cast<char>('a' + i));
      WriteFileOrDie(OutputArg(args), bytes);
      written.push_back(bytes);
    }
    return FakeRunner::Success("");
  };
  SearchResult r = CompressPNG(input, output, 1000, kTolerance, std::nullopt);
  ASSERT_FALSE(r.err.has_value()) << r.err->text();
  // At least one attempt must follow the settled one; otherwise the file would hold the right
  // bytes without having been restored.
  ASSERT_GE(written.size(), 4u);
  EXPECT_TRUE(ReadFileOrDie(output) == written[2]);
}

// Builds a JPEG with the given extra segments right after SOI.
std::string JpegWithSegments(const std::vector<std::string>& segments) {
  std::string jpeg = testing_util::EncodeTestJpeg(64, 48);
  std::string extra;
  for (const std::string& s : segments) extra += s;
  return jpeg.substr(0, 2) + extra + jpeg.substr(2);
}
// The length field is big-endian and counts its own two bytes but not the marker: 19 bytes of
// payload give 21, stored as 00 15. The payload may be at most 65533 bytes, or the length no
// longer fits.
std::string Segment(uint8_t type, const std::string& payload) {
  const size_t len = payload.size() + 2;
  return std::string{'\xff', static_cast<char>(type),
                     static_cast<char>(len >> 8),
                     static_cast<char>(len & 0xff)} +
         payload;
}

TEST_F(TargetSizeTest, ResizeKeepsExifAndIccProfile) {
  // "Exif", its two zero bytes, and a little-endian TIFF block with one
  // empty directory.
  const std::string exif_payload =
      std::string("Exif\0\0", 6) +
      std::string("II*\0\x08\0\0\0\0\0\0\0\0\0", 14);
  // After the 12-byte identifier come the chunk number and the chunk count, here 1 of 2. The text
  // is added separately because the "f" of "first" would otherwise be read as part of the hex
  // escape.
  const std::string icc1 = std::string("ICC_PROFILE\0\x01\x02", 14) + "first";
  const std::string icc2 = std::string("ICC_PROFILE\0\x02\x02", 14) + "second";
  const std::string input = dir_.Join("in.jpg");
  WriteFileOrDie(
      input,
      JpegWithSegments({Segment(0xE1, exif_payload), Segment(0xE2, icc1),
                        Segment(0xE2, "other APP2"), Segment(0xE2, icc2)}));
  const std::string output = dir_.Join("out.jpg");
  SearchResult r = jpgResizePreserveExif(input, output, 32, 20);
  ASSERT_FALSE(r.err.has_value()) << r.err->text();
  EXPECT_TRUE(ReadFileOrDie(output) == r.out);
  EXPECT_EQ(testing_util::JpegSize(r.out), std::make_pair(32, 20));
  auto chunks = img::ParseJPGChunks(r.out);
  ASSERT_TRUE(chunks.has_value());
  std::vector<std::string> app;
  for (const auto& c : chunks->Chunks) {
    if (c->Type() == 0xE1 || c->Type() == 0xE2) app.push_back(c->data);
  }
  // The APP2 segment that is not an ICC chunk is dropped, and the two ICC chunks keep their order,
  // which a split profile depends on.
  EXPECT_THAT(app, ElementsAre(exif_payload, icc1, icc2));
  auto picture = img::DecodeImageBytes(r.out);
  ASSERT_TRUE(picture.has_value()) << picture.error().text();

  // Neither present: the library's bytes as they are.
  const std::string plain = dir_.Join("plain.jpg");
  WriteFileOrDie(plain, JpegWithSegments({}));
  SearchResult p = jpgResizePreserveExif(plain, "", 16, 12);
  ASSERT_FALSE(p.err.has_value()) << p.err->text();
  EXPECT_EQ(testing_util::JpegSize(p.out), std::make_pair(16, 12));
  // A picture without a profile must not gain one from the resize.
  EXPECT_EQ(p.out.find("ICC_PROFILE"), std::string::npos);
}

// The search against the real programs on a few small corpus images: the
// result is below the requested size and a whole picture.
class RealSearchTest : public ::testing::Test {
 protected:
  // Lives as long as the fixture, so the real programs are used for the whole test; no scripted
  // runner is installed here.
  img::ScopedToolFolder tools_{TOOL_BIN_DIR};
};

const TargetSizeStrategy& StrategyFor(const std::string& ext) {
  if (ext == ".jpg") return kJpegTargetSize;
  if (ext == ".png") return kPngTargetSize;
  return kGifTargetSize;
}

TEST_F(RealSearchTest, ResultsLandInTheWindow) {
  for (const char* p :
       {"cjpeg-mod", "pngquant-mod", "advpng", "advdef", "gifsicle"}) {
    if (!platform::Status(platform::JoinPath(
            TOOL_BIN_DIR,
            std::string(p) + std::string(platform::ExecutableSuffix())))) {
      GTEST_SKIP() << p << " is not in " TOOL_BIN_DIR;
    }
  }
  struct Case {
    const char* file;
    double fraction;  // of the first pass's size, so that a search runs
    std::optional<CompressOption> option;
    int want_width;  // 0: smaller than the source
  } cases[] = {
      {"jpeg/small_canon_ixus_640x480.jpg", 0.5, std::nullopt, 0},
      {"jpeg/small_canon_ixus_640x480.jpg", 0.6,
       CompressOption{320, 240, 67, 20, 100}, 320},
      {"png/logo_306x275_rgba_nochunks.png", 0.5, std::nullopt, 0},
      {"gif/still_500x375_photo.gif", 0.5, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string source = testing_util::CorpusPath(c.file);
    // GTEST_SKIP returns from the test function, so the cases after this one do not run either.
    if (!fs::exists(source)) GTEST_SKIP() << source << " is missing";
    testing_util::ScopedTempDir dir;
    const std::string ext = fs::path(c.file).extension().string();
    const std::string input = dir.Join("in" + ext);
    const std::string output = input + ".out";
    fs::copy_file(source, input);
    const TargetSizeStrategy& strategy = StrategyFor(ext);

    ::testing::internal::CaptureStdout();
    // Runs the first pass alone to learn its size, since the wanted size is a fraction of it and
    // depends on the installed programs.
    SearchResult first = strategy.tryNormalCompress(input, output, c.option);
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(first.err.has_value()) << first.err->text();
    // A strategy either writes its result to output or returns it as bytes, and fileWritten tells
    // which.
    const double first_size =
        first.fileWritten ? fs::file_size(output) : first.out.size();
    // Removed so that the file checked below can only come from the search.
    fs::remove(output);
    const auto requested = static_cast<int64_t>(first_size * c.fraction);
    // For a first pass of 46000 bytes and a fraction of 0.5, 23000 is requested and 21850 is the
    // target, which gives a window from 20700 to 23000.
    const auto target = static_cast<int64_t>(requested * 0.95);

    ::testing::internal::CaptureStdout();
    SearchResult r = CompressTargetSize(input, output, target, kTolerance,
                                        c.option, strategy);
    const std::string trace = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r.err.has_value()) << r.err->text() << "\n" << trace;
    const auto size = static_cast<int64_t>(fs::file_size(output));
    EXPECT_LE(size, requested) << trace;
    EXPECT_GE(size, target - static_cast<int64_t>(kTolerance * target))
        << trace;
    auto picture = img::openImage(output);
    ASSERT_TRUE(picture.has_value()) << picture.error().text();
    auto original = img::openImage(input);
    ASSERT_TRUE(original.has_value());
    // Given dimensions are kept and only the quality changes; without them the search shrinks the
    // picture itself.
    if (c.want_width) {
      EXPECT_EQ(picture->width, c.want_width);
    } else {
      EXPECT_LT(picture->width, original->width);
    }
    // No attempt file such as the one ending in "try.jpg" may stay behind.
    EXPECT_THAT(FilesIn(dir.path()),
                ElementsAre("in" + ext, "in" + ext + ".out"));
  }
}

// Parallel searches in one folder (as the worker runs them): each keeps its
// own attempt files and output.
TEST_F(RealSearchTest, ConcurrentSearchesKeepTheirOwnFiles) {
  for (const char* p : {"cjpeg-mod", "pngquant-mod", "advpng", "gifsicle"}) {
    if (!platform::Status(platform::JoinPath(
            TOOL_BIN_DIR,
            std::string(p) + std::string(platform::ExecutableSuffix())))) {
      GTEST_SKIP() << p << " is not in " TOOL_BIN_DIR;
    }
  }
  const std::string jpeg =
      testing_util::CorpusPath("jpeg/small_canon_ixus_640x480.jpg");
  if (!fs::exists(jpeg)) GTEST_SKIP() << jpeg << " is missing";
  testing_util::ScopedTempDir dir;
  // Each thread writes only the error of its own job, and the main thread reads it after the join,
  // so no lock is needed.
  struct Job {
    std::string input;
    std::optional<CompressOption> option;
    int64_t target = 20000;  // the first pass gives about 46 KB
    std::string error;
  };
  std::vector<Job> jobs;
  for (int i = 0; i < 4; ++i) {
    Job job;
    job.input = dir.Join("in" + std::to_string(i) + ".jpg");
    fs::copy_file(jpeg, job.input);
    // Odd jobs have dimensions and search by quality, even ones search by scale, so both kinds run
    // at the same time.
    if (i % 2) {
      job.option = CompressOption{320, 240, 67, 20, 100};
      job.target = 9000;  // the first pass gives about 13 KB
    }
    jobs.push_back(job);
  }
  std::vector<std::thread> threads;
  ::testing::internal::CaptureStdout();
  // The vector is complete before the first thread starts; adding a job later could move the
  // elements the threads refer to. Capturing stdout affects the whole process, so it begins before
  // the threads and ends after the join.
  for (Job& job : jobs) {
    threads.emplace_back([&job] {
      SearchResult r = CompressJPEG(job.input, job.input + ".out", job.target,
                                    kTolerance, job.option);
      job.error = r.err ? r.err->text() : "";
    });
  }
  for (auto& t : threads) t.join();
  ::testing::internal::GetCapturedStdout();
  std::vector<std::string> want_files;
  for (const Job& job : jobs) {
    SCOPED_TRACE(job.input);
    EXPECT_EQ(job.error, "");
    auto picture = img::openImage(job.input + ".out");
    ASSERT_TRUE(picture.has_value()) << picture.error().text();
    if (job.option) EXPECT_EQ(picture->width, 320);
    // Dividing by 0.95 gives the upper edge of the window, about 21052 bytes for a target of
    // 20000; the extra byte absorbs the fraction.
    EXPECT_LE(fs::file_size(job.input + ".out"), job.target / 0.95 + 1);
    want_files.push_back(fs::path(job.input).filename().string());
    want_files.push_back(fs::path(job.input).filename().string() + ".out");
  }
  std::sort(want_files.begin(), want_files.end());
  // Distinct input names lead to distinct attempt files, and none of them may remain beside the
  // inputs and outputs.
  EXPECT_EQ(FilesIn(dir.path()), want_files);
}

}  // namespace
}  // namespace task
