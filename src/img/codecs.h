// One adapter per codec program of the tool folder: each builds its
// program's command line, runs it through Execute, forgives that program's
// known harmless warnings and post-processes the result where needed.
//
// A run that succeeded is trusted only with a whole output: the programs can
// exit 0 after a failed write (a full disk) and leave an empty or cut-short
// file. So JPEG output must run from SOI to EOI, a GIF must end with its
// trailer byte 0x3B, a WebP's RIFF size must match its length and a PNG must
// end with its IEND chunk; otherwise the adapter reports
// "<program> output [<path>] is not a whole <format> (<n> bytes)".
//
// Warnings are forgiven only for a run that finished: a program that exited
// with a non-zero code (or was killed) has failed, whatever its standard error
// says, and gives no output. No adapter deletes or changes its source file;
// removing partial outputs after a failure is the caller's business. Files are
// written with permission bits 0666 before the process's mask.
//
// Thread safety: no shared state; concurrent calls must use distinct output
// paths.
#ifndef IMG_CODECS_H_
#define IMG_CODECS_H_

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "img/codec_runner.h"

namespace img {

// The JPEG quality of a plain compression.
inline constexpr int DefaultCjpegQuality = 67;

// What an adapter gives back: the program's standard output (the image for
// DoCjpeg and for DoGifsicle without an output file, otherwise a printout
// callers never use as image data) and the error, if any.
struct CodecOutput {
  std::string out;
  base::MaybeError err;
};

// The options of one GIF run.
struct GifOption {
  std::string OutputPath;  // empty: the GIF comes back on standard output
  int Width = 0;           // resize only when Width > 0 and Height > 0
  int Height = 0;
};

// Absent when err is absent or its text contains one of the fragments
// (case-sensitive, tried in order); otherwise err unchanged.
base::MaybeError resumeInWarningList(
    const base::MaybeError& err,
    const std::vector<std::string>& warningWhitelist);

// Encodes fullPath with "cjpeg-mod" at quality, then removes XMP packets and
// the EXIF thumbnail from the result, which is returned. "Corrupt JPEG data"
// warnings are forgiven.
CodecOutput DoCjpeg(const std::string& fullPath, int quality);

// DoCjpeg at DefaultCjpegQuality, written to outputPath.
CodecOutput Cjpeg(const std::string& fullPath, const std::string& outputPath);

// Quantises fullPath into outputPath with "pngquant-mod"; when the quantiser
// cannot reach its minimum quality (exit code 99), outputPath gets an exact
// copy of the source instead. Then outputPath is recompressed in place by
// "advdef" when the source bytes carry a colour-profile chunk, else by
// "advpng". Last, outputPath gets the colour chunks (iCCP, sRGB, gAMA, cHRM,
// cICP) of the source back, before its PLTE and IDAT, and no others: the
// quantiser strips them but keeps the pixels in the source's colour space.
// fullPath may equal outputPath.
CodecOutput CompressPng(const std::string& fullPath,
                        const std::string& outputPath);

// The same, with the colour chunks taken from colorSourcePath instead (the
// original of a resized copy, which has none of its own).
CodecOutput CompressPng(const std::string& fullPath,
                        const std::string& outputPath,
                        const std::string& colorSourcePath);

// The thin wrappers CompressPng uses; each only builds a command line.
CodecOutput Pngquant(const std::string& fullPath,
                     const std::string& outputPath);
CodecOutput Advdef(const std::string& fullPath);
CodecOutput Advpng(const std::string& fullPath);

// Optimises a GIF with "gifsicle" (lossy mode), optionally resizing it and
// writing it to option->OutputPath instead of returning it.
CodecOutput DoGifsicle(const std::string& fullPath,
                       const std::optional<GifOption>& option);

// DoGifsicle writing to outputPath.
CodecOutput Gifsicle(const std::string& fullPath,
                     const std::string& outputPath);

// Converts a GIF ("gif2webp") or a JPEG or PNG ("cwebp") to WebP at
// outputPath, lossless or lossy. Other sources: "unsupported format for webp
// compressions", nothing is run.
CodecOutput CompressWebp(const std::string& inputPath,
                         const std::string& outputPath, bool lossless);

}  // namespace img

#endif  // IMG_CODECS_H_
