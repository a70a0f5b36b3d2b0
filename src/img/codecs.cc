#include "img/codecs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <system_error>

#include "img/format.h"
#include "img/jpeg_segments.h"
#include "img/png_chunks.h"

namespace img {
namespace {

// pngquant's exit when the result would fall below the minimum quality.
constexpr int kPngquantQualityTooLow = 99;

const std::vector<std::string>& CjpegWarnings() {
  static const auto* const w =
      new std::vector<std::string>{"Corrupt JPEG data"};
  return *w;
}
const std::vector<std::string>& GifsicleWarnings() {
  static const auto* const w = new std::vector<std::string>{
      "too many colors", "huge GIF, conserving memory",
      "trailing garbage after GIF ignored"};
  return *w;
}
const std::vector<std::string>& WebpWarnings() {
  static const auto* const w = new std::vector<std::string>{"bytes"};
  return *w;
}

// SOI first and EOI last: what the encoder writes when it finished.
bool IsWholeJpeg(std::string_view b) {
  const size_t n = b.size();
  return n >= 4 && b[0] == '\xff' && b[1] == '\xd8' && b[n - 2] == '\xff' &&
         b[n - 1] == '\xd9';
}

std::string ErrnoText(int err) {
  return std::error_code(err, std::generic_category()).message();
}

// The run's output, with its warnings forgiven only when it finished with
// exit code 0. A failed run keeps its error and gives no output.
CodecOutput ForgiveFinished(ExecResult r,
                            const std::vector<std::string>& warnings) {
  if (r.err && r.exit_code == 0) {
    return {std::move(r.out), resumeInWarningList(r.err, warnings)};
  }
  return {std::move(r.out), std::move(r.err)};
}

base::MaybeError WriteWholeFile(const std::string& path,
                                const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::Error("open " + path + ": " + ErrnoText(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return base::Error("write " + path + ": " + ErrnoText(err));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    return base::Error("close " + path + ": " + ErrnoText(errno));
  }
  return std::nullopt;
}

base::Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return base::Unexpected("open " + path + ": " + ErrnoText(errno));
  }
  std::string bytes;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return base::Unexpected("read " + path + ": " + ErrnoText(err));
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return bytes;
}

ExecResult RunPngquant(const std::string& fullPath,
                       const std::string& outputPath) {
  return Execute("pngquant-mod", {fullPath, "--output=" + outputPath,
                                  "--quality=10-98", "-f", "--strip"});
}

// Plain diagnostic lines go straight to standard output, whole.
void PrintLine(const std::string& line) {
  std::string l = line;
  if (l.empty() || l.back() != '\n') l.push_back('\n');
  std::fwrite(l.data(), 1, l.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

base::MaybeError resumeInWarningList(
    const base::MaybeError& err,
    const std::vector<std::string>& warningWhitelist) {
  if (!err) return err;
  const std::string& text = err->text();
  for (const std::string& w : warningWhitelist) {
    if (text.find(w) != std::string::npos) return std::nullopt;
  }
  return err;
}

CodecOutput DoCjpeg(const std::string& fullPath, int quality) {
  ExecResult r =
      Execute("cjpeg-mod", {"-optimize", "-quant-baseline", "-quality",
                            std::to_string(quality), "-sample", "1x1",
                            "-quant-table", "3", fullPath});
  CodecOutput o = ForgiveFinished(std::move(r), CjpegWarnings());
  if (o.err) return o;

  // The segment parse accepts bytes that do not start with a marker (as an
  // empty list plus remainder) and a file cut inside its segments; what is
  // written over an image must be a whole JPEG from SOI to EOI.
  if (!IsWholeJpeg(o.out)) {
    o.err = base::Error("cjpeg-mod output is not a whole JPEG (" +
                        std::to_string(o.out.size()) + " bytes)");
    return o;
  }
  auto chunks = ParseJPGChunks(o.out);
  if (!chunks) {
    o.err = chunks.error();
    return o;
  }
  chunks->StripXMP();
  if (base::MaybeError e = chunks->StripThumbnail()) {
    PrintLine("warning: DoCjpeg StripThumbnail err: " + e->text());
  }
  auto bytes = chunks->Bytes();
  if (!bytes) return {"", bytes.error()};
  return {std::move(*bytes), std::nullopt};
}

CodecOutput Cjpeg(const std::string& fullPath, const std::string& outputPath) {
  CodecOutput o = DoCjpeg(fullPath, DefaultCjpegQuality);
  if (o.err) {
    PrintLine("DoCjpeg " + outputPath + " err: " + o.err->text());
    return o;
  }
  if (base::MaybeError e = WriteWholeFile(outputPath, o.out)) {
    PrintLine("WriteFile " + outputPath + " err: " + e->text());
    return {std::move(o.out), e};
  }
  return o;
}

CodecOutput Pngquant(const std::string& fullPath,
                     const std::string& outputPath) {
  ExecResult r = RunPngquant(fullPath, outputPath);
  return {std::move(r.out), std::move(r.err)};
}

CodecOutput Advdef(const std::string& fullPath) {
  ExecResult r = Execute("advdef", {"-z", "-3", fullPath});
  return {std::move(r.out), std::move(r.err)};
}

CodecOutput Advpng(const std::string& fullPath) {
  ExecResult r = Execute("advpng", {"-z", "-3", fullPath});
  return {std::move(r.out), std::move(r.err)};
}

CodecOutput CompressPng(const std::string& fullPath,
                        const std::string& outputPath) {
  auto source = ReadWholeFile(fullPath);
  if (!source) return {"", source.error()};

  ExecResult q = RunPngquant(fullPath, outputPath);
  base::MaybeError err = q.err;
  if (q.exit_code == kPngquantQualityTooLow) {
    // The quantiser gave up on quality: keep the source pixels as they are.
    err = WriteWholeFile(outputPath, *source);
  }
  if (err) return {std::move(q.out), err};

  // The source decides: the quantiser's output has lost these chunks.
  if (PNGExistColorProfile(*source)) return Advdef(outputPath);
  return Advpng(outputPath);
}

CodecOutput DoGifsicle(const std::string& fullPath,
                       const std::optional<GifOption>& option) {
  std::vector<std::string> args = {"-O5", "--lossy=30"};
  if (option) {
    if (!option->OutputPath.empty()) {
      args.push_back("-o");
      args.push_back(option->OutputPath);
    }
    if (option->Width > 0 && option->Height > 0) {
      args.push_back("--resize=" + std::to_string(option->Width) + "x" +
                     std::to_string(option->Height));
    }
  }
  args.push_back(fullPath);
  return ForgiveFinished(Execute("gifsicle", args), GifsicleWarnings());
}

CodecOutput Gifsicle(const std::string& fullPath,
                     const std::string& outputPath) {
  GifOption option;
  option.OutputPath = outputPath;
  return DoGifsicle(fullPath, option);
}

CodecOutput CompressWebp(const std::string& inputPath,
                         const std::string& outputPath, bool lossless) {
  auto format = DetectFileFormat(inputPath);
  if (!format) return {"", format.error()};

  std::string program;
  std::vector<std::string> args;
  if (*format == "gif") {
    program = "gif2webp";
    if (!lossless) args.push_back("-lossy");
  } else if (*format == "jpg" || *format == "png") {
    program = "cwebp";
    if (lossless) args.push_back("-lossless");
  } else {
    return {"", base::Error("unsupported format for webp compressions")};
  }
  args.insert(args.end(), {"-o", outputPath, "--", inputPath});
  return ForgiveFinished(Execute(program, args), WebpWarnings());
}

}  // namespace img
