// Costs of format detection, header reads, the EXIF thumbnail read and
// Mitchell resampling on real photos. Large inputs (a 24-megapixel PNG, a
// 12-megapixel PNG) are made once at start-up in a temporary folder from the
// corpus photos, with our own decoder and encoder.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "exif/exif.h"
#include "img/decode.h"
#include "img/detect.h"
#include "img/image.h"
#include "img/png_encoder.h"
#include "img/resample.h"

namespace {

const std::string kCorpus = CORPUS_DIR;
const std::string kJpeg22mp =
    kCorpus + "/jpeg/big_canon_5760x3840_22mp_xmp_icc.jpg";
const std::string kJpeg12mp =
    kCorpus + "/jpeg/big_olympus_ep3_4032x3024_12mp.jpg";
const std::string kCameraJpeg =
    kCorpus + "/jpeg/big_nikon_d90_4288x2848_12mp_mm.jpg";

struct Inputs {
  std::filesystem::path dir;
  std::string png24mp, png12mp;
};

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Made once: 6000x4000 and 4032x3024 PNGs from corpus photos.
const Inputs& GetInputs() {
  static const Inputs inputs = [] {
    Inputs in;
    char tmpl[] = "/tmp/formats_bench_XXXXXX";
    in.dir = mkdtemp(tmpl);
    in.png24mp = (in.dir / "photo_6000x4000.png").string();
    in.png12mp = (in.dir / "photo_4032x3024.png").string();
    auto big = img::openImage(kJpeg22mp);
    auto mid = img::openImage(kJpeg12mp);
    if (!big || !mid) {
      std::cerr << "corpus photos missing\n";
      std::exit(1);
    }
    WriteFile(in.png24mp,
              *img::PNGImageToBytes(*img::ResampleMitchell(*big, 6000, 4000)));
    WriteFile(in.png12mp, *img::PNGImageToBytes(*mid));
    return in;
  }();
  return inputs;
}

void BM_DetectFileFormat(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(img::DetectFileFormat(kJpeg22mp));
}
BENCHMARK(BM_DetectFileFormat);

void BM_ReadDecodeConfig_Jpeg22MP(benchmark::State& state) {
  for (auto _ : state) {
    auto c = img::readDecodeConfig(kJpeg22mp);
    if (!c) state.SkipWithError(c.error().text().c_str());
  }
}
BENCHMARK(BM_ReadDecodeConfig_Jpeg22MP);

void BM_ReadDecodeConfig_Png24MP(benchmark::State& state) {
  const std::string path = GetInputs().png24mp;
  for (auto _ : state) {
    auto c = img::readDecodeConfig(path);
    if (!c) state.SkipWithError(c.error().text().c_str());
  }
}
BENCHMARK(BM_ReadDecodeConfig_Png24MP);

void BM_GetThumbnail_CameraJpeg(benchmark::State& state) {
  for (auto _ : state) {
    std::ifstream in(kCameraJpeg, std::ios::binary);
    auto t = exif::GetThumbnail(in);
    if (!t) state.SkipWithError(t.error().text().c_str());
  }
}
BENCHMARK(BM_GetThumbnail_CameraJpeg);

// ResizePNG of a 12-megapixel photo (PNG or JPEG) written to a PNG file.
// CPU time is the whole process's, as the resampler may use a second thread.
void ResizeBench(benchmark::State& state, const std::string& input, bool half) {
  const std::string out = (GetInputs().dir / "out.png").string();
  for (auto _ : state) {
    auto r = half ? img::ResizePNG(input, out, 2016, 1512)
                  : img::ResizePNG(input, out, 120, 0);
    if (!r) state.SkipWithError(r.error().text().c_str());
  }
}

void BM_ResizePNG_Png12MP_To120(benchmark::State& s) {
  ResizeBench(s, GetInputs().png12mp, false);
}
void BM_ResizePNG_Png12MP_ToHalf(benchmark::State& s) {
  ResizeBench(s, GetInputs().png12mp, true);
}
void BM_ResizePNG_Jpeg12MP_To120(benchmark::State& s) {
  ResizeBench(s, kJpeg12mp, false);
}
void BM_ResizePNG_Jpeg12MP_ToHalf(benchmark::State& s) {
  ResizeBench(s, kJpeg12mp, true);
}
BENCHMARK(BM_ResizePNG_Png12MP_To120)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();
BENCHMARK(BM_ResizePNG_Png12MP_ToHalf)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();
BENCHMARK(BM_ResizePNG_Jpeg12MP_To120)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();
BENCHMARK(BM_ResizePNG_Jpeg12MP_ToHalf)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

// The resampler alone, on pixels already decoded.
void BM_ResampleMitchell_12MP_To120(benchmark::State& state) {
  static const img::Image src = *img::openImage(kJpeg12mp);
  for (auto _ : state)
    benchmark::DoNotOptimize(img::ResampleMitchell(src, 120, 0));
}
BENCHMARK(BM_ResampleMitchell_12MP_To120)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  GetInputs();
  std::cout << "inputs in " << GetInputs().dir << "\n";
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // FORMATS_BENCH_KEEP keeps the generated inputs (to time other tools on
  // the same files).
  if (std::getenv("FORMATS_BENCH_KEEP") == nullptr) {
    std::filesystem::remove_all(GetInputs().dir);
  }
  return 0;
}
