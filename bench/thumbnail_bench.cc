// Thumbnail time and peak memory per image, each against
// `vipsthumbnail -s 120` on the same file.
//
//   bench_thumbnail [--copies=N] [--rounds=R] [--only=SUBSTRING]
//                   [--workdir=DIR]
//
// Time per image, start-up left out on both sides:
//   ours  MakeThumbnail in this process over N copies of the file, / N;
//   vips  one vipsthumbnail process over the N copies minus one over a single
//         copy, / (N - 1).
// The sides alternate: ours then vips, vips then ours, ... (and vips's
// N-copy and 1-copy runs swap places), so that drift of the machine hits both
// alike; the figures are medians over the rounds and the ratio is
// ours / vips from this one run.
//
// Peak memory compares whole processes: bench_thumbnail_one making one
// thumbnail against vipsthumbnail on one copy, both started by
// bench_thumbnail_one's maxrss mode (ru_maxrss from wait4).
//
// For the JPEG inputs the decoder's floor is printed too: libjpeg decoding
// the file at 1/8 scale in this process, which is what
// `djpeg -scale 1/8 -outfile /dev/null` does; and djpeg itself when it is on
// PATH (N runs on the file minus N runs on a tiny file, / N).
//
// The inputs are made in a temporary folder from the shared corpus: the 22 MP
// Canon JPEG stripped of its metadata (so no EXIF thumbnail), 12 MP and 24 MP
// PNGs of camera pictures, a 1024x768 still GIF and a 2048x2048 GIF of 52
// frames, and the Canon JPEG as it is (EXIF thumbnail). The
// thumbnail library's call lines go to /dev/null. With --workdir they are
// kept in DIR and reused by later runs (handy for profiling). Takes a few
// minutes.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include "img/decode.h"
#include "img/image.h"
#include "img/png_encoder.h"
#include "img/thumbnail.h"
#include "testing/test_util.h"
#include "thumblib/thumb_library.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

int g_copies = 5;
int g_rounds = 5;
std::string g_only;
std::string g_workdir;
std::FILE* g_report = stderr;

// Where the inputs and copies live: --workdir, or a temporary folder.
struct WorkFolder {
  std::string Join(const std::string& name) const {
    return g_workdir.empty() ? temp->Join(name) : g_workdir + "/" + name;
  }
  // Removed with everything in it at exit.
  std::unique_ptr<testing_util::ScopedTempDir> temp;
};

const WorkFolder& WorkDir() {
  static const WorkFolder folder = [] {
    WorkFolder f;
    if (g_workdir.empty()) {
      f.temp = std::make_unique<testing_util::ScopedTempDir>();
    } else {
      std::filesystem::create_directories(g_workdir);
    }
    return f;
  }();
  return folder;
}

bool Made(const std::string& path) {
  return !g_workdir.empty() && std::filesystem::exists(path);
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string SelfDir() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

// Runs argv with standard output and error sent to /dev/null; the wall time
// in seconds, or a negative value when it could not run or failed.
double TimeProcess(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.data()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  const int rc =
      posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const double seconds =
      std::chrono::duration<double>(Clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

// Peak resident memory of the process argv in MiB, measured by the helper;
// negative on failure.
double PeakMiB(const std::vector<std::string>& args) {
  std::string cmd = "'" + SelfDir() + "/bench_thumbnail_one' maxrss";
  for (const std::string& a : args) cmd += " '" + a + "'";
  cmd += " 2>/dev/null";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  long kib = -1;
  if (std::fscanf(p, "%ld", &kib) != 1) kib = -1;
  const int status = ::pclose(p);
  if (status != 0 || kib < 0) return -1;
  return static_cast<double>(kib) / 1024;
}

bool OnPath(const std::string& program) {
  return TimeProcess({"sh", "-c", "command -v " + program}) >= 0;
}

// The JPEG with its APP1..APP15 and COM segments left out (EXIF, XMP, ICC):
// the picture is the same, the EXIF thumbnail is gone.
std::string StripMetadata(const std::string& jpeg) {
  if (jpeg.size() < 4) return jpeg;
  std::string out = jpeg.substr(0, 2);
  size_t pos = 2;
  while (pos + 4 <= jpeg.size() && static_cast<uint8_t>(jpeg[pos]) == 0xFF) {
    const uint8_t marker = static_cast<uint8_t>(jpeg[pos + 1]);
    const bool app = marker >= 0xE0 && marker <= 0xEF;
    if (!app && marker != 0xFE) break;
    const size_t len = size_t(static_cast<uint8_t>(jpeg[pos + 2])) << 8 |
                       static_cast<uint8_t>(jpeg[pos + 3]);
    if (pos + 2 + len > jpeg.size()) break;
    if (marker == 0xE0) out.append(jpeg, pos, 2 + len);  // JFIF stays
    pos += 2 + len;
  }
  out.append(jpeg, pos, std::string::npos);
  return out;
}

void Die(const std::string& what) {
  std::fprintf(stderr, "bench_thumbnail: %s\n", what.c_str());
  std::exit(1);
}

std::string PngOf(const std::function<img::Image()>& make,
                  const std::string& name) {
  const std::string out = WorkDir().Join(name);
  if (Made(out)) return out;
  base::Result<std::string> png = img::PNGImageToBytes(make());
  if (!png) Die("png encode: " + png.error().text());
  testing_util::WriteFileOrDie(out, *png);
  return out;
}

img::Image Decode(const std::string& bytes) {
  base::Result<img::Image> image = img::DecodeImageBytes(bytes);
  if (!image) Die("decode: " + image.error().text());
  return std::move(*image);
}

// libjpeg decoding at 1/8 scale into one reused row, as djpeg does.
bool DecodeJpegAtEighth(const std::string& path) {
  struct Err {
    jpeg_error_mgr mgr;
    jmp_buf jump;
  };
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  jpeg_decompress_struct cinfo;
  Err err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = [](j_common_ptr c) {
    std::longjmp(reinterpret_cast<Err*>(c->err)->jump, 1);
  };
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    std::fclose(f);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, f);
  jpeg_read_header(&cinfo, TRUE);
  cinfo.scale_num = 1;
  cinfo.scale_denom = 8;
  jpeg_start_decompress(&cinfo);
  JSAMPARRAY row = (*cinfo.mem->alloc_sarray)(
      reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
      cinfo.output_width * cinfo.output_components, 1);
  while (cinfo.output_scanline < cinfo.output_height) {
    jpeg_read_scanlines(&cinfo, row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  std::fclose(f);
  return true;
}

struct Input {
  std::string label;
  std::string path;
  std::vector<std::string> copies;
  bool jpeg = false;
  std::string vips_size = "120";
  // Our work on one file; false on failure.
  std::function<bool(const std::string&)> ours = [](const std::string& p) {
    return img::MakeThumbnail(p).has_value();
  };
  bool memory = true;  // compare peak memory (thumbnails only)
};

std::vector<Input> MakeInputs() {
  const std::string canon =
      testing_util::CorpusPath("jpeg/big_canon_5760x3840_22mp_xmp_icc.jpg");
  const std::string olympus =
      testing_util::CorpusPath("jpeg/big_olympus_ep3_4032x3024_12mp.jpg");
  if (!std::filesystem::exists(canon) || !std::filesystem::exists(olympus)) {
    Die("corpus photos missing (is the shared corpus there?)");
  }
  const std::string canon_bytes = testing_util::ReadFileOrDie(canon);
  std::vector<Input> inputs;

  Input jpeg;
  jpeg.label = "JPEG 22 MP, no EXIF thumbnail";
  jpeg.path = WorkDir().Join("jpeg_5760x3840_bare.jpg");
  testing_util::WriteFileOrDie(jpeg.path, StripMetadata(canon_bytes));
  jpeg.jpeg = true;
  inputs.push_back(jpeg);

  Input png12;
  png12.label = "PNG 12 MP (4032x3024 RGB)";
  png12.path =
      PngOf([&] { return Decode(testing_util::ReadFileOrDie(olympus)); },
            "png_4032x3024.png");
  inputs.push_back(png12);

  Input png24;
  png24.label = "PNG 24 MP (6000x4000 RGB)";
  png24.path = PngOf(
      [&] {
        // The Canon picture enlarged by the thumbnail library.
        base::Result<std::string> big = thumblib::Resize(canon, "", 6000, 4000);
        if (!big) Die("enlarge: " + big.error().text());
        return Decode(*big);
      },
      "png_6000x4000.png");
  inputs.push_back(png24);

  // GIFs are decoded whole (the first frame) and resampled from palette
  // indices.
  const std::string gif_still =
      testing_util::CorpusPath("gif/gen_still_1024x768_photo_dither.gif");
  const std::string gif_huge =
      testing_util::CorpusPath("edge/gif_huge_2048x2048_52f.gif");
  for (const auto& [label, from, name] :
       {std::tuple{"GIF 1024x768 still", &gif_still, "gif_1024x768.gif"},
        std::tuple{"GIF 2048x2048, 52 frames", &gif_huge,
                   "gif_2048x2048_52f.gif"}}) {
    if (!std::filesystem::exists(*from)) Die("corpus GIF missing: " + *from);
    Input gif;
    gif.label = label;
    gif.path = WorkDir().Join(name);
    if (!Made(gif.path)) std::filesystem::copy_file(*from, gif.path);
    inputs.push_back(gif);
  }

  Input camera;
  camera.label = "camera JPEG 22 MP, EXIF thumbnail";
  camera.path = WorkDir().Join("jpeg_5760x3840_camera.jpg");
  testing_util::WriteFileOrDie(camera.path, canon_bytes);
  camera.jpeg = true;
  inputs.push_back(camera);

  // The target-size search's use of the library, for scale.
  Input half;
  half.label = "library resize of JPEG 22 MP to half";
  half.path = jpeg.path;
  half.vips_size = "2880x1920";
  half.ours = [](const std::string& p) {
    return thumblib::Resize(p, "", 2880, 1920).has_value();
  };
  half.memory = false;
  inputs.push_back(half);

  std::vector<Input> chosen;
  for (Input& in : inputs) {
    if (!g_only.empty() && in.label.find(g_only) == std::string::npos) continue;
    const std::filesystem::path src(in.path);
    for (int i = 0; i < g_copies; ++i) {
      const std::string copy =
          WorkDir().Join(src.stem().string() + "_" + in.vips_size + "_" +
                         std::to_string(i) + src.extension().string());
      if (!Made(copy)) std::filesystem::copy_file(src, copy);
      in.copies.push_back(copy);
    }
    chosen.push_back(std::move(in));
  }
  return chosen;
}

std::vector<std::string> VipsArgs(const Input& in, int n) {
  std::vector<std::string> args = {"vipsthumbnail", "-s", in.vips_size, "-o",
                                   WorkDir().Join("vips_out_%s.jpg")};
  args.insert(args.end(), in.copies.begin(), in.copies.begin() + n);
  return args;
}

// Seconds per image of ours over all copies; negative on failure.
double TimeOurs(const Input& in) {
  const auto start = Clock::now();
  for (const std::string& p : in.copies) {
    if (!in.ours(p)) return -1;
  }
  return std::chrono::duration<double>(Clock::now() - start).count() /
         static_cast<double>(in.copies.size());
}

double TimeFloor(const std::string& path, int n) {
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    if (!DecodeJpegAtEighth(path)) return -1;
  }
  return std::chrono::duration<double>(Clock::now() - start).count() / n;
}

// djpeg per image: n runs on the file minus n on a tiny JPEG, / n.
double TimeDjpeg(const std::string& path, const std::string& tiny, int n) {
  double big = 0, small = 0;
  for (int i = 0; i < n; ++i) {
    for (const auto& [file, sum] :
         {std::pair{&path, &big}, std::pair{&tiny, &small}}) {
      const double t = TimeProcess(
          {"djpeg", "-scale", "1/8", "-outfile", "/dev/null", *file});
      if (t < 0) return -1;
      *sum += t;
    }
  }
  return (big - small) / n;
}

void Run(const std::vector<Input>& inputs) {
  const bool djpeg = OnPath("djpeg");
  const std::string tiny =
      testing_util::CorpusPath("jpeg/tiny_canon_40d_100x68.jpg");
  std::fprintf(g_report,
               "%d copies, %d rounds; times are ms per image (medians), "
               "ratio = ours / vips\n\n",
               g_copies, g_rounds);
  std::fprintf(g_report, "%-38s %9s %9s %7s  %-13s %9s %9s\n", "input",
               "ours ms", "vips ms", "ratio", "ratio range", "ours MiB",
               "vips MiB");
  for (const Input& in : inputs) {
    // Warm-up: page cache, lazily loaded libraries.
    if (TimeOurs(in) < 0) Die(in.label + ": ours failed");
    if (TimeProcess(VipsArgs(in, 1)) < 0) Die(in.label + ": vips failed");
    std::vector<double> ours, vips, ratios;
    for (int r = 0; r < g_rounds; ++r) {
      // Every other round runs vips first, and its two runs swap places.
      const bool odd = r % 2 != 0;
      double o = odd ? 0 : TimeOurs(in);
      const int first = odd ? 1 : g_copies, second = odd ? g_copies : 1;
      const double t1 = TimeProcess(VipsArgs(in, first));
      const double t2 = TimeProcess(VipsArgs(in, second));
      if (odd) o = TimeOurs(in);
      if (o < 0 || t1 < 0 || t2 < 0) Die(in.label + ": a run failed");
      const double tn = odd ? t2 : t1, tone = odd ? t1 : t2;
      const double v = (tn - tone) / (g_copies - 1);
      ours.push_back(o);
      vips.push_back(v);
      ratios.push_back(v > 0 ? o / v : 0);
    }
    double ours_mib = -1, vips_mib = -1;
    if (in.memory) {
      // Memory is steady from run to run; the larger of two, sides alternated.
      for (int i = 0; i < 2; ++i) {
        ours_mib =
            std::max(ours_mib, PeakMiB({SelfDir() + "/bench_thumbnail_one",
                                        "thumb", in.copies[0]}));
        std::vector<std::string> v = VipsArgs(in, 1);
        vips_mib = std::max(vips_mib, PeakMiB(v));
      }
    }
    const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
    char range[32];
    std::snprintf(range, sizeof range, "%.3f-%.3f", *lo, *hi);
    char mem[64] = "";
    if (in.memory) {
      std::snprintf(mem, sizeof mem, " %9.1f %9.1f", ours_mib, vips_mib);
    }
    std::fprintf(g_report, "%-38s %9.1f %9.1f %7.3f  %-13s%s\n",
                 in.label.c_str(), Median(ours) * 1e3, Median(vips) * 1e3,
                 Median(vips) > 0 ? Median(ours) / Median(vips) : 0, range,
                 mem);
    if (in.jpeg && in.vips_size == "120") {
      std::fprintf(g_report, "  %-36s %9.1f\n", "libjpeg 1/8 decode (floor)",
                   TimeFloor(in.path, g_copies) * 1e3);
      if (djpeg) {
        std::fprintf(g_report, "  %-36s %9.1f\n",
                     "djpeg -scale 1/8 -outfile /dev/null",
                     TimeDjpeg(in.path, tiny, g_copies) * 1e3);
      }
    }
    std::fflush(g_report);
  }
  const double floor_mib =
      PeakMiB({SelfDir() + "/bench_thumbnail_one", "thumb"});
  std::fprintf(g_report, "\nbench_thumbnail_one with nothing to do: %.1f MiB\n",
               floor_mib);
  if (!djpeg)
    std::fprintf(g_report, "(djpeg not on PATH: floor in process only)\n");
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    const std::string arg = argv[i];
    if (arg.rfind("--copies=", 0) == 0) {
      g_copies = std::max(2, std::atoi(arg.c_str() + 9));
    } else if (arg.rfind("--rounds=", 0) == 0) {
      g_rounds = std::max(1, std::atoi(arg.c_str() + 9));
    } else if (arg.rfind("--workdir=", 0) == 0) {
      g_workdir = std::filesystem::absolute(arg.substr(10)).string();
    } else if (arg.rfind("--only=", 0) == 0) {
      g_only = arg.substr(7);
    } else {
      std::fprintf(stderr,
                   "usage: %s [--copies=N] [--rounds=R] [--only=SUBSTRING] "
                   "[--workdir=DIR]\n",
                   argv[0]);
      return 2;
    }
  }
  // The library binding prints two lines per call to standard output; the
  // report goes to the original standard output, the call lines nowhere.
  std::fflush(stdout);
  const int report_fd = ::dup(1);
  if (report_fd < 0 || !std::freopen("/dev/null", "w", stdout)) return 1;
  g_report = ::fdopen(report_fd, "w");
  if (g_report == nullptr) return 1;
  // The thumbnail library as the service loads it: from the tool folder.
  thumblib::SetLibraryDir(TOOL_BIN_DIR);
  if (TimeProcess({"vipsthumbnail", "--vips-version"}) < 0) {
    Die("vipsthumbnail not found");
  }
  Run(MakeInputs());
  std::fclose(g_report);
  return 0;
}
