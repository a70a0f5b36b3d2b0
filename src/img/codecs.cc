#include "img/codecs.h"

#include <cstdint>
#include <span>
#include <string_view>

#include "base/log.h"
#include "img/decode.h"
#include "img/detect.h"
#include "img/gif_structure.h"
#include "img/jpeg_segments.h"
#include "img/orientation.h"
#include "img/png_chunks.h"
#include "img/pnm_encoder.h"
#include "img/webp_mux.h"
#include "img/whole_file.h"
#include "platform/files.h"
#include "platform/folder_walk.h"
#include "platform/path_rules.h"
#include "platform/paths.h"
#include "util/files.h"

namespace img {
namespace {

// A file's path as a codec program's argument: naming the same file for its
// file calls as for ours.
std::string Arg(const std::string& path) { return platform::ProgramPath(path); }

// The files of one codec run, as the program is to name them. A path the
// program's file calls can open is given in Arg's form. A longer one (a
// Windows program that is not long-path aware opens no path of MAX_PATH
// characters or more, even in the "\\?\" form, and the pipeline's
// temporary names add their length to the image's) is given as a short name
// in a folder of the run's own under the temporary folder: a file the
// program reads is copied there before the run, one it writes is copied to
// its place after a run that ended with exit code 0, and the folder goes
// with the run. The image itself is only ever read through such a copy.
class RunFiles {
 public:
  RunFiles() = default;
  RunFiles(const RunFiles&) = delete;
  RunFiles& operator=(const RunFiles&) = delete;
  ~RunFiles() {
    for (const Placed& p : placed_) platform::RemoveFile(p.shortPath);
    if (folder_.empty()) return;
    // What the program left beside them (a temporary file of its own).
    if (auto f = platform::Folder::Open(folder_, true)) {
      if (auto listing = f->Read()) {
        for (const std::string& name : listing->names) {
          platform::RemoveFile(platform::JoinPath(folder_, name));
        }
      }
    }
    platform::RemoveFolder(folder_);
  }

  // A file the program reads, writes, or reads and rewrites.
  std::string In(const std::string& path) { return Place(path, true, false); }
  std::string Out(const std::string& path) { return Place(path, false, true); }
  std::string InOut(const std::string& path) { return Place(path, true, true); }

  // Runs the program on these files: not at all when one could not be
  // placed.
  ExecResult Run(const std::string& name,
                 const std::vector<std::string>& args) {
    if (err_) {
      ExecResult r;
      r.err = err_;
      return r;
    }
    ExecResult r = Execute(name, args);
    if (r.exit_code != 0) return r;
    for (const Placed& p : placed_) {
      if (!p.output || !platform::LinkStatus(p.shortPath)) continue;
      if (base::MaybeError e = util::CopyFile(p.shortPath, p.path)) {
        r.err = base::Error(name + " output: " + e->text());
        r.exit_code = -1;
        r.out.clear();
        return r;
      }
    }
    return r;
  }

 private:
  struct Placed {
    std::string path;
    std::string shortPath;
    bool output;
  };

  std::string Place(const std::string& path, bool input, bool output) {
    std::string arg = Arg(path);
    if (platform::ProgramCanOpen(arg) || err_) return arg;
    if (folder_.empty()) {
      auto made = platform::MakeUniqueFolder(
          platform::JoinPath(platform::TempFolder(), "imgsvc-codec-"));
      if (!made) {
        err_ =
            base::Error("codec folder for " + path + ": " + made.error().text);
        return arg;
      }
      folder_ = *made;
    }
    const std::string_view name = platform::FileNameOf(path);
    const size_t dot = name.rfind('.');
    const std::string shortPath = platform::JoinPath(
        folder_,
        std::to_string(placed_.size()) +
            std::string(dot == std::string_view::npos ? std::string_view()
                                                      : name.substr(dot)));
    placed_.push_back({path, shortPath, output});
    if (input) {
      if (base::MaybeError e = util::CopyFile(path, shortPath)) {
        err_ = e;
        return arg;
      }
    }
    arg = Arg(shortPath);
    if (!platform::ProgramCanOpen(arg)) {
      err_ = base::Error("the temporary folder " + platform::TempFolder() +
                         " is too long for the codec programs' file names");
    }
    return arg;
  }

  std::string folder_;
  std::vector<Placed> placed_;
  base::MaybeError err_;
};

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

// The codec programs can exit 0 after a failed write (a full disk): gifsicle,
// cwebp and gif2webp then leave an empty or cut-short file. So every output
// is checked whole by its ends (img/whole_file.h) before anyone uses it.
base::MaybeError CheckWholeBytes(const std::string& program, WholeKind kind,
                                 std::string_view b) {
  if (LooksWhole(kind, b)) return std::nullopt;
  return base::Error(program + " output is not a whole " + WholeKindName(kind) +
                     " (" + std::to_string(b.size()) + " bytes)");
}

// Reads only the first and last bytes of the file.
base::MaybeError CheckWholeFile(const std::string& program, WholeKind kind,
                                const std::string& path) {
  auto file = platform::File::OpenForReading(path);
  if (!file) {
    return base::Error(program + " output " + path + ": " + file.error().text);
  }
  auto found = img::CheckWholeFile(*file, path, kind, false);
  if (!found) {
    return base::Error(program + " output " + path + ": " +
                       found.error().text());
  }
  if (!found->whole) {
    return base::Error(program + " output " + path + " is not a whole " +
                       WholeKindName(kind) + " (" +
                       std::to_string(found->size) + " bytes)");
  }
  return std::nullopt;
}

// A successful run's result, checked whole; a failed run's unchanged.
CodecOutput CheckedFile(CodecOutput o, const std::string& program,
                        WholeKind kind, const std::string& path) {
  if (!o.err) o.err = CheckWholeFile(program, kind, path);
  return o;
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

ExecResult RunPngquant(const std::string& fullPath,
                       const std::string& outputPath) {
  RunFiles files;
  return files.Run("pngquant-mod",
                   {files.In(fullPath), "--output=" + files.Out(outputPath),
                    "--quality=10-98", "-f", "--strip"});
}

// Makes the PNG at path carry exactly the colour chunks given (none when
// the list is empty), rewriting it only when that changes its bytes.
base::MaybeError PutColorChunks(const std::string& path,
                                const std::vector<std::string>& color) {
  auto bytes = util::ReadWholeFile(path);
  if (!bytes) return bytes.error();
  if (color.empty() && PNGColorChunks(*bytes).empty()) return std::nullopt;
  auto with = PNGWithColorChunks(*bytes, color);
  if (!with) {
    return base::Error("colour chunks for " + path + ": " +
                       with.error().text());
  }
  if (*with == *bytes) return std::nullopt;
  if (base::MaybeError e = util::WriteWholeFile(path, *with)) return e;
  return CheckWholeFile("colour chunks", WholeKind::kPng, path);
}

// What a WebP made from a still JPEG or PNG keeps of its source.
struct WebpMetadata {
  std::string icc;   // the colour profile
  std::string exif;  // a JPEG's EXIF TIFF block, its thumbnail cut
  int orientation = 1;
};

// Reads only the source's header segments or chunks. Metadata that cannot
// be read is left out: the encoder reads the file next and says what is
// wrong with it, as it did before the metadata was carried over.
base::Result<WebpMetadata> ReadWebpMetadata(const std::string& path,
                                            const std::string& format) {
  WebpMetadata m;
  if (format == "png") {
    auto file = platform::File::OpenForReading(path);
    if (!file) return m;
    // More than any profile needs; a longer head keeps none.
    constexpr uint64_t kHeadLimit = uint64_t{64} << 20;
    auto head = PNGHead(GifReadAtFile(*file, path), kHeadLimit);
    if (!head) return m;
    auto icc = PNGICCProfile(*head);
    if (!icc) {
      return base::Unexpected("colour profile of " + path + ": " +
                              icc.error().text());
    }
    m.icc = std::move(*icc);
    return m;
  }
  auto reader = FileReader::Open(path);
  if (!reader) return m;
  auto chunks = ParseJPGChunksFromReader(*reader);
  if (!chunks) return m;
  m.icc = chunks->ICCProfile();
  if (auto exif = chunks->GetExif(); exif && exif->data.size() > 6) {
    // "Exif", two zero bytes, then the TIFF block the WebP chunk holds.
    m.exif = TiffWithoutThumbnail(exif->data.substr(6));
    m.orientation = TiffOrientation(m.exif);
  }
  return m;
}

// The source decoded, turned as its orientation says and written as PNM at
// path, for the encoder to read instead of the source.
base::MaybeError WriteOriented(const std::string& source, int orientation,
                               const std::string& path) {
  auto image = openImage(source);
  if (!image) {
    return base::Error("cannot apply orientation " +
                       std::to_string(orientation) + " to " + source + ": " +
                       image.error().text());
  }
  auto turned = ApplyOrientation(*image, orientation);
  if (!turned) return turned.error();
  *image = Image();  // half the memory while the file is written
  return WritePNM(*turned, path);
}

// Puts the source's metadata into the encoder's WebP at path.
base::MaybeError PutWebpMetadata(const std::string& path,
                                 const WebpMetadata& m) {
  if (m.icc.empty() && m.exif.empty()) return std::nullopt;
  auto webp = util::ReadWholeFile(path);
  if (!webp) return webp.error();
  auto with = WebPWithMetadata(*webp, m.icc, m.exif);
  if (!with) {
    return base::Error("metadata for " + path + ": " + with.error().text());
  }
  if (base::MaybeError e = util::WriteWholeFile(path, *with)) return e;
  return CheckWholeFile("WebP metadata", WholeKind::kWebp, path);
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
  RunFiles files;
  ExecResult r =
      files.Run("cjpeg-mod", {"-optimize", "-quant-baseline", "-quality",
                              std::to_string(quality), "-sample", "1x1",
                              "-quant-table", "3", files.In(fullPath)});
  CodecOutput o = ForgiveFinished(std::move(r), CjpegWarnings());
  if (o.err) return o;

  // The segment parse accepts bytes that do not start with a marker (as an
  // empty list plus remainder) and a file cut inside its segments; what is
  // written over an image must be a whole JPEG from SOI to EOI.
  if (base::MaybeError e =
          CheckWholeBytes("cjpeg-mod", WholeKind::kJpeg, o.out)) {
    o.err = e;
    return o;
  }
  auto chunks = ParseJPGChunks(o.out);
  if (!chunks) {
    o.err = chunks.error();
    return o;
  }
  chunks->StripXMP();
  if (base::MaybeError e = chunks->StripThumbnail()) {
    base::log::PrintDiagnostic("warning: DoCjpeg StripThumbnail err: " +
                               e->text());
  }
  auto bytes = chunks->Bytes();
  if (!bytes) return {"", bytes.error()};
  return {std::move(*bytes), std::nullopt};
}

CodecOutput Cjpeg(const std::string& fullPath, const std::string& outputPath) {
  CodecOutput o = DoCjpeg(fullPath, DefaultCjpegQuality);
  if (o.err) {
    base::log::PrintDiagnostic("DoCjpeg " + outputPath +
                               " err: " + o.err->text());
    return o;
  }
  if (base::MaybeError e = util::WriteWholeFile(outputPath, o.out)) {
    base::log::PrintDiagnostic("WriteFile " + outputPath +
                               " err: " + e->text());
    return {std::move(o.out), e};
  }
  return o;
}

CodecOutput Pngquant(const std::string& fullPath,
                     const std::string& outputPath) {
  ExecResult r = RunPngquant(fullPath, outputPath);
  return CheckedFile({std::move(r.out), std::move(r.err)}, "pngquant-mod",
                     WholeKind::kPng, outputPath);
}

CodecOutput Advdef(const std::string& fullPath) {
  RunFiles files;
  ExecResult r = files.Run("advdef", {"-z", "-3", files.InOut(fullPath)});
  return CheckedFile({std::move(r.out), std::move(r.err)}, "advdef",
                     WholeKind::kPng, fullPath);
}

CodecOutput Advpng(const std::string& fullPath) {
  RunFiles files;
  ExecResult r = files.Run("advpng", {"-z", "-3", files.InOut(fullPath)});
  return CheckedFile({std::move(r.out), std::move(r.err)}, "advpng",
                     WholeKind::kPng, fullPath);
}

CodecOutput CompressPng(const std::string& fullPath,
                        const std::string& outputPath) {
  return CompressPng(fullPath, outputPath, fullPath);
}

CodecOutput CompressPng(const std::string& fullPath,
                        const std::string& outputPath,
                        const std::string& colorSourcePath) {
  auto source = util::ReadWholeFile(fullPath);
  if (!source) return {"", source.error()};
  std::vector<std::string> color;
  if (colorSourcePath == fullPath) {
    color = PNGColorChunks(*source);
  } else {
    auto colorSource = util::ReadWholeFile(colorSourcePath);
    if (!colorSource) return {"", colorSource.error()};
    color = PNGColorChunks(*colorSource);
  }

  ExecResult q = RunPngquant(fullPath, outputPath);
  base::MaybeError err = q.err;
  if (q.exit_code == kPngquantQualityTooLow) {
    // The quantiser gave up on quality: keep the source pixels as they are.
    err = util::WriteWholeFile(outputPath, *source);
  } else if (!err) {
    err = CheckWholeFile("pngquant-mod", WholeKind::kPng, outputPath);
  }
  if (err) return {std::move(q.out), err};

  // The source decides: the quantiser's output has lost these chunks.
  CodecOutput o =
      PNGExistColorProfile(*source) ? Advdef(outputPath) : Advpng(outputPath);
  if (o.err) return o;
  // The quantiser strips the colour chunks without converting the pixels,
  // which stay in the source's colour space: the chunks go back in, last, so
  // no later step can drop them again.
  o.err = PutColorChunks(outputPath, color);
  return o;
}

CodecOutput DoGifsicle(const std::string& fullPath,
                       const std::optional<GifOption>& option) {
  RunFiles files;
  std::vector<std::string> args = {"-O5", "--lossy=30"};
  if (option) {
    if (!option->OutputPath.empty()) {
      args.push_back("-o");
      args.push_back(files.Out(option->OutputPath));
    }
    if (option->Width > 0 && option->Height > 0) {
      args.push_back("--resize=" + std::to_string(option->Width) + "x" +
                     std::to_string(option->Height));
    }
  }
  args.push_back(files.In(fullPath));
  CodecOutput o =
      ForgiveFinished(files.Run("gifsicle", args), GifsicleWarnings());
  if (o.err) return o;
  if (option && !option->OutputPath.empty()) {
    return CheckedFile(std::move(o), "gifsicle", WholeKind::kGif,
                       option->OutputPath);
  }
  o.err = CheckWholeBytes("gifsicle", WholeKind::kGif, o.out);
  return o;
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
  if (program == "gif2webp") {
    RunFiles files;
    args.insert(args.end(),
                {"-o", files.Out(outputPath), "--", files.In(inputPath)});
    return CheckedFile(
        ForgiveFinished(files.Run(program, args), WebpWarnings()), program,
        WholeKind::kWebp, outputPath);
  }

  // Browsers ignore EXIF orientation in a WebP, so a turned photo is turned
  // in its pixels and says orientation 1. Only such a photo is decoded here;
  // the others go to the encoder as they are.
  auto metadata = ReadWebpMetadata(inputPath, *format);
  if (!metadata) return {"", metadata.error()};
  std::string encoderInput = inputPath;
  // Named as a pipeline temporary (util/temp_names.h), so that a copy left
  // by a killed run is known for one.
  const std::string oriented = outputPath + ".pnm";
  struct RemoveOriented {
    const std::string* path = nullptr;
    ~RemoveOriented() {
      if (path) platform::RemoveFile(*path);
    }
  } removeOriented;
  if (metadata->orientation != 1) {
    removeOriented.path = &oriented;
    if (auto e = WriteOriented(inputPath, metadata->orientation, oriented)) {
      return {"", e};
    }
    std::span<char> tiff(metadata->exif.data(), metadata->exif.size());
    SetTiffOrientation(tiff, 1);
    encoderInput = oriented;
  }
  RunFiles files;
  args.insert(args.end(),
              {"-o", files.Out(outputPath), "--", files.In(encoderInput)});
  CodecOutput o =
      CheckedFile(ForgiveFinished(files.Run(program, args), WebpWarnings()),
                  program, WholeKind::kWebp, outputPath);
  if (!o.err) o.err = PutWebpMetadata(outputPath, *metadata);
  return o;
}

}  // namespace img
