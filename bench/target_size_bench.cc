// How well the target-size search lands, and what it costs.
//
//   BM_TargetSize/<format>/<percent>: the search (CompressJPEG, CompressPNG or
//   CompressGif at kTargetShare of the request with kTargetTolerance, as the
//   pipeline runs it) on each file of a fixed corpus subset, at a requested
//   size of 50, 25 or 10 % of that file's size. Counters:
//     in_window, below, above, failed  share of the files (0..1): result
//                                     within the window, smaller than it,
//                                     larger than it, or an error
//     runs_per_file                    codec program runs per file
//     s_per_file                       wall time per file, in seconds
//   One iteration each: every run is a full search with real programs.
//
// Subset (the whole corpus would take far too long on a shared machine):
//   JPEG: the six small camera photos, mid_nikon_d70s (3.3 MP) and
//         mid_iphone6 (8 MP);
//   PNG:  chart, logo, both 256x256 palettes, icons, diagram, screenshot
//         1628x962 and the 640x480 photo;
//   GIF:  every file of gif/.
//
// Run: nice -n 19 build/release/bench/bench_target_size
// The search's trace lines are sent to /dev/null while it runs; one line per
// file and target (its outcome) goes to standard error.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/log.h"
#include "img/codec_runner.h"
#include "task/target_size.h"
#include "testing/test_util.h"

namespace {

namespace fs = std::filesystem;

const std::vector<std::string>& Files(int format) {
  static const auto* const jpeg = new std::vector<std::string>{
      "jpeg/tiny_canon_40d_100x68.jpg",
      "jpeg/small_canon_ixus_640x480.jpg",
      "jpeg/small_fuji_finepix40i_600x450_mm.jpg",
      "jpeg/small_kodak_dc210_640x480_mm_nothumb.jpg",
      "jpeg/small_nikon_p6000_640x480_gps_xmp.jpg",
      "jpeg/small_orient6_450x600_mm.jpg",
      "jpeg/mid_nikon_d70s_1488x2240_xmp_thumblen0.jpg",
      "jpeg/mid_iphone6_3264x2448_mm.jpg"};
  static const auto* const png =
      new std::vector<std::string>{"png/chart_744x397_palette_trns_srgb.png",
                                   "png/logo_306x275_rgba_nochunks.png",
                                   "png/palette_256x256_exif_gama_chrm.png",
                                   "png/palette_256x256_trns_gama_srgb.png",
                                   "png/icons_600x1399_palette.png",
                                   "png/diagram_1629x927_gray.png",
                                   "png/screenshot_1628x962_rgb_nochunks.png",
                                   "png/gen_photo_640x480_rgba_vignette.png"};
  static const auto* const gif = new std::vector<std::string>{
      "gif/anim_300x300_11f_localpal_2484colours.gif",
      "gif/anim_48x22_23f_invalid_xmp.gif",
      "gif/anim_60x60_518f.gif",
      "gif/gen_anim_420x300_24f_photo_localpal.gif",
      "gif/gen_still_1024x768_photo_dither.gif",
      "gif/still_500x375_photo.gif",
      "gif/still_8x12_transparent.gif"};
  return format == 0 ? *jpeg : format == 1 ? *png : *gif;
}

// Counts the program runs and passes them on to the programs of the tool
// folder.
class CountingRunner : public img::CodecRunner {
 public:
  img::ExecResult Run(const std::string& name,
                      const std::vector<std::string>& args) override {
    ++runs;
    return tools_.Run(name, args);
  }
  int runs = 0;

 private:
  img::ProcessCodecRunner tools_{TOOL_BIN_DIR};
};

// Sends standard output to /dev/null for its lifetime.
class QuietStdout {
 public:
  QuietStdout() {
    std::fflush(stdout);
    saved_ = ::dup(1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }

 private:
  int saved_;
};

void BM_TargetSize(benchmark::State& state) {
  const int format = static_cast<int>(state.range(0));
  const double fraction = static_cast<double>(state.range(1)) / 100;
  base::log::SetSinkForTesting([](std::string_view) {});
  CountingRunner counter;
  img::SetCodecRunner(&counter);

  int files = 0, in_window = 0, below = 0, above = 0, failed = 0;
  double seconds = 0;
  for (auto _ : state) {
    for (const std::string& name : Files(format)) {
      const std::string source = std::string(CORPUS_DIR) + "/" + name;
      if (!fs::exists(source)) continue;
      testing_util::ScopedTempDir dir;
      const std::string input =
          dir.Join("in" + fs::path(name).extension().string());
      const std::string output = input + ".out";
      fs::copy_file(source, input);
      const auto requested =
          static_cast<int64_t>(fs::file_size(input) * fraction);
      // As the pipeline passes it.
      const auto target = static_cast<int64_t>(requested * task::kTargetShare);
      const double tolerance = task::kTargetTolerance;
      const auto tolerant = static_cast<int64_t>(tolerance * target);

      const auto start = std::chrono::steady_clock::now();
      task::SearchResult r;
      {
        QuietStdout quiet;
        r = format == 0   ? task::CompressJPEG(input, output, target, tolerance,
                                               std::nullopt)
            : format == 1 ? task::CompressPNG(input, output, target, tolerance,
                                              std::nullopt)
                          : task::CompressGif(input, output, target, tolerance,
                                              std::nullopt);
      }
      seconds += std::chrono::duration<double>(
                     std::chrono::steady_clock::now() - start)
                     .count();
      ++files;
      if (r.err) {
        ++failed;
        std::fprintf(stderr, "%s at %d%%: %s\n", name.c_str(),
                     static_cast<int>(state.range(1)), r.err->text().c_str());
        continue;
      }
      const auto size = static_cast<int64_t>(fs::file_size(output));
      const char* where = "in window";
      if (size - target > tolerant) {
        ++above;
        where = "ABOVE";
      } else if (target - size > tolerant) {
        ++below;
        where = "below";
      } else {
        ++in_window;
      }
      std::fprintf(stderr, "%s at %d%%: %s (%lld of %lld bytes requested)\n",
                   name.c_str(), static_cast<int>(state.range(1)), where,
                   static_cast<long long>(size),
                   static_cast<long long>(requested));
    }
  }
  img::SetCodecRunner(nullptr);
  base::log::SetSinkForTesting({});
  const double n = files > 0 ? files : 1;
  state.counters["files"] = files;
  state.counters["in_window"] = in_window / n;
  state.counters["below"] = below / n;
  state.counters["above"] = above / n;
  state.counters["failed"] = failed / n;
  state.counters["runs_per_file"] = counter.runs / n;
  state.counters["s_per_file"] = seconds / n;
}

// Arguments: format (0 JPEG, 1 PNG, 2 GIF), requested size in percent.
BENCHMARK(BM_TargetSize)
    ->ArgNames({"format", "percent"})
    ->ArgsProduct({{0, 1, 2}, {50, 25, 10}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
