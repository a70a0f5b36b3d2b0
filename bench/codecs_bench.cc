// Codec runner benchmarks.
//
//   BM_Execute/<program> vs BM_Shell/<program>: the wall time of Execute
//   (posix_spawn, both pipes polled, everything captured) against starting
//   the same program with "sh -c" through std::system, output thrown away.
//   Their ratio is the runner's overhead. Programs: /bin/true copied into a
//   temporary tool folder, and "cjpeg-mod" on a 12-megapixel camera photo.
//
//   BM_DoCjpegSavings/<photo>: one DoCjpeg run per camera photo, with the
//   counters raw_bytes (the encoder's output), out_bytes (after XMP and
//   thumbnail removal) and saved_bytes.
//
// Run: nice -n 19 build/<dir>/bench/bench_codecs
// Photos come from the shared corpus; the codec programs from TOOL_BIN_DIR.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/log.h"
#include "img/codec_runner.h"
#include "img/codecs.h"
#include "testing/test_util.h"

namespace {

namespace fs = std::filesystem;

const char kBigPhoto[] = CORPUS_DIR "/jpeg/big_nikon_d90_4288x2848_12mp_mm.jpg";

std::vector<std::string> CjpegArgs(const std::string& photo) {
  return {"-optimize", "-quant-baseline", "-quality", "67", "-sample",
          "1x1",       "-quant-table",    "3",        photo};
}

// A tool folder holding /bin/true as "true" and a link to the real
// "cjpeg-mod", so both programs start the same way.
class ToolFolder {
 public:
  ToolFolder() {
    fs::copy_file("/bin/true", dir_.path() / "true");
    fs::create_symlink(fs::path(TOOL_BIN_DIR) / "cjpeg-mod",
                       dir_.path() / "cjpeg-mod");
    img::SetCodecRunner(&runner_);
  }
  std::string Dir() const { return dir_.path().string(); }
  std::string Path(const std::string& name) const { return dir_.Join(name); }

 private:
  testing_util::ScopedTempDir dir_;
  img::ProcessCodecRunner runner_{dir_.path().string()};
};

ToolFolder& Tools() {
  static ToolFolder* const t = new ToolFolder();
  return *t;
}

struct Program {
  const char* name;
  std::vector<std::string> args;
};

Program ProgramFor(int which) {
  if (which == 0) return {"true", {}};
  return {"cjpeg-mod", CjpegArgs(kBigPhoto)};
}

bool Runnable(benchmark::State& state, const Program& p) {
  if (::access(Tools().Path(p.name).c_str(), X_OK) != 0 ||
      (p.args.size() > 0 && !fs::exists(p.args.back()))) {
    state.SkipWithError("program or photo missing");
    return false;
  }
  return true;
}

void BM_Execute(benchmark::State& state) {
  Program p = ProgramFor(static_cast<int>(state.range(0)));
  if (!Runnable(state, p)) return;
  state.SetLabel(p.name);
  for (auto _ : state) {
    img::ExecResult r = img::Execute(p.name, p.args);
    if (r.err) state.SkipWithError(r.err->text().c_str());
    benchmark::DoNotOptimize(r.out.data());
  }
}

void BM_Shell(benchmark::State& state) {
  Program p = ProgramFor(static_cast<int>(state.range(0)));
  if (!Runnable(state, p)) return;
  state.SetLabel(p.name);
  std::string cmd = "cd '" + Tools().Dir() + "' && './" + p.name + "'";
  for (const std::string& a : p.args) cmd += " '" + a + "'";
  cmd += " >/dev/null 2>&1";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("shell run failed");
  }
}

// Wall time: the work happens in the child processes.
BENCHMARK(BM_Execute)
    ->Arg(0)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(2);
BENCHMARK(BM_Shell)
    ->Arg(0)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(2);
BENCHMARK(BM_Execute)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
BENCHMARK(BM_Shell)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

const char* const kPhotos[] = {
    "small_nikon_p6000_640x480_gps_xmp.jpg",
    "mid_canon_s90_3648x2736_xmp.jpg",
    "big_kodak_s1_4640x3480_16mp_mm_xmp_nothumb.jpg",
    "big_nikon_d90_4288x2848_12mp_mm.jpg",
};

void BM_DoCjpegSavings(benchmark::State& state) {
  const std::string photo =
      std::string(CORPUS_DIR "/jpeg/") + kPhotos[state.range(0)];
  Program p{"cjpeg-mod", CjpegArgs(photo)};
  if (!Runnable(state, p)) return;
  state.SetLabel(kPhotos[state.range(0)]);
  size_t raw = 0, out = 0;
  for (auto _ : state) {
    img::ExecResult r = img::Execute(p.name, p.args);
    img::CodecOutput o = img::DoCjpeg(photo, img::DefaultCjpegQuality);
    if (r.err || o.err) state.SkipWithError("encoder failed");
    raw = r.out.size();
    out = o.out.size();
  }
  state.counters["raw_bytes"] = static_cast<double>(raw);
  state.counters["out_bytes"] = static_cast<double>(out);
  state.counters["saved_bytes"] = static_cast<double>(raw) - out;
}

BENCHMARK(BM_DoCjpegSavings)
    ->DenseRange(0, 3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // The post-processing notes go to standard output; keep the table readable.
  base::log::SetSinkForTesting([](std::string_view) {});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
