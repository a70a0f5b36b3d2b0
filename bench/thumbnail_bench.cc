// Thumbnail speed, each figure also as a ratio to `vipsthumbnail -s 120` on
// the same file (run as a program, as a user would, and timed here).
//
//   bench_thumbnail [--benchmark_filter=...] [--vips_runs=N]
//
// The inputs are made once per run in a temporary folder from the shared
// corpus: a 6000x4000 (24 MP) JPEG without EXIF data, a 4032x3024 (12 MP)
// PNG; the camera JPEG with an EXIF thumbnail is used as it is. The thumbnail
// library's call lines go to /dev/null; the report goes to standard error.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "epeg.h"
#include "img/decode.h"
#include "img/image.h"
#include "img/png_encoder.h"
#include "img/thumbnail.h"
#include "testing/test_util.h"
#include "thumblib/thumb_library.h"

namespace {

using Clock = std::chrono::steady_clock;

int g_vips_runs = 5;

testing_util::ScopedTempDir& WorkDir() {
  static auto* dir = new testing_util::ScopedTempDir();
  return *dir;
}

std::string CameraJpegWithThumbnail() {
  return testing_util::CorpusPath("jpeg/big_canon_5760x3840_22mp_xmp_icc.jpg");
}

// 6000x4000 at quality 90, no metadata: the canon picture enlarged.
const std::string& Jpeg24mp() {
  static const std::string path = [] {
    const std::string out = WorkDir().Join("jpeg_6000x4000.jpg");
    epeg_image* im = epeg_file_open(CameraJpegWithThumbnail().c_str());
    if (!im) return std::string();
    epeg_decode_size_set(im, 6000, 4000);
    epeg_quality_set(im, 90);
    epeg_file_output_set(im, out.c_str());
    const int rc = epeg_encode(im);
    epeg_close(im);
    return rc == 0 ? out : std::string();
  }();
  return path;
}

// 4032x3024 RGB PNG of a camera picture.
const std::string& Png12mp() {
  static const std::string path = [] {
    const std::string out = WorkDir().Join("png_4032x3024.png");
    base::Result<img::Image> image = img::openImage(
        testing_util::CorpusPath("jpeg/big_olympus_ep3_4032x3024_12mp.jpg"));
    if (!image) return std::string();
    base::Result<std::string> png = img::PNGImageToBytes(*image);
    if (!png) return std::string();
    testing_util::WriteFileOrDie(out, *png);
    return out;
  }();
  return path;
}

// Median wall time of `vipsthumbnail -s <size>` on path, in seconds.
double VipsSeconds(const std::string& path, const std::string& size) {
  static std::map<std::string, double> cache;
  const std::string key = path + "|" + size;
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  const std::string cmd = "vipsthumbnail -s " + size + " '" + path + "' -o '" +
                          WorkDir().Join("vips_%s.jpg") + "' >/dev/null 2>&1";
  std::vector<double> runs;
  for (int i = 0; i < g_vips_runs; i++) {
    const auto start = Clock::now();
    if (std::system(cmd.c_str()) != 0) return cache[key] = 0;
    runs.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(runs.begin(), runs.end());
  return cache[key] = runs[runs.size() / 2];
}

// Runs body in the benchmark loop and reports its mean wall time against
// vipsthumbnail's on the same file.
template <typename Body>
void RunAgainstVips(benchmark::State& state, const std::string& path,
                    Body body) {
  if (path.empty()) {
    state.SkipWithError("input missing (is the shared corpus there?)");
    return;
  }
  const double vips = VipsSeconds(path, "120");
  double total = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!body()) {
      state.SkipWithError("thumbnail failed");
      return;
    }
    total += std::chrono::duration<double>(Clock::now() - start).count();
  }
  const double mean = total / static_cast<double>(state.iterations());
  state.counters["vips120_ms"] = vips * 1e3;
  state.counters["ratio_to_vips120"] = vips > 0 ? mean / vips : 0;
}

void BM_MakeThumbnail_Jpeg24mpNoExifThumb(benchmark::State& state) {
  RunAgainstVips(state, Jpeg24mp(),
                 [] { return img::MakeThumbnail(Jpeg24mp()).has_value(); });
}

void BM_MakeThumbnail_CameraJpegWithExifThumb(benchmark::State& state) {
  const std::string path = CameraJpegWithThumbnail();
  RunAgainstVips(state, std::filesystem::exists(path) ? path : "",
                 [&] { return img::MakeThumbnail(path).has_value(); });
}

void BM_MakeThumbnail_Png12mp(benchmark::State& state) {
  RunAgainstVips(state, Png12mp(),
                 [] { return img::MakeThumbnail(Png12mp()).has_value(); });
}

void BM_Resize_Jpeg24mpToHalf(benchmark::State& state) {
  RunAgainstVips(state, Jpeg24mp(), [] {
    return thumblib::Resize(Jpeg24mp(), "", 3000, 2000).has_value();
  });
  if (!Jpeg24mp().empty()) {
    // The same work done by vipsthumbnail, for scale.
    state.counters["vips3000_ms"] = VipsSeconds(Jpeg24mp(), "3000x2000") * 1e3;
  }
}

BENCHMARK(BM_MakeThumbnail_Jpeg24mpNoExifThumb)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_MakeThumbnail_CameraJpegWithExifThumb)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_MakeThumbnail_Png12mp)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Resize_Jpeg24mpToHalf)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    const std::string arg = argv[i];
    if (arg.rfind("--vips_runs=", 0) == 0) g_vips_runs = std::atoi(&arg[12]);
  }
  benchmark::Initialize(&argc, argv);
  // The library binding prints two lines per call to standard output; keep
  // the report apart from them.
  std::fflush(stdout);
  if (!std::freopen("/dev/null", "w", stdout)) return 1;
  benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
