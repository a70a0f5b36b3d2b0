// Binding of the JPEG thumbnail library loaded at run time
// (platform::ThumbnailLibraryFileName()), from the tool folder where the
// build puts it beside the codec programs and from nowhere else: it is never
// looked for through the system's library search, so a file of its name in
// the current folder or on the search path is never loaded. Without it,
// every call fails with the missing-library error.
//
// Nothing is loaded at start-up: the library is opened on the first call and
// each entry point is looked up by name on its first use. A missing library
// or entry point makes the call fail with an error; it never ends the
// process. Every entry point is called with each argument as one
// pointer-sized word, and each wrapper prints two lines to standard output
// after the call: "<Name> ret: <raw return> " and "err: <errno text>".
//
// The library returns encoded bytes in a buffer that it hands over to the
// caller; Thumbnail and Resize copy them (convertCBuf) after closing the
// handle and then release the buffer through the library.
//
// Thread safety: all functions may be called from any thread; calls on
// different handles run at the same time, one handle belongs to one thread.
#ifndef THUMBLIB_THUMB_LIBRARY_H_
#define THUMBLIB_THUMB_LIBRARY_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace thumblib {

// An open image of the library; 0 means the open failed.
using Handle = uintptr_t;

// Where a memory-output encode leaves its bytes. It must stay in place until
// the encode has returned.
struct OutputBuffer {
  unsigned char* data = nullptr;
  int32_t size = 0;
};

// Scale types of Thumbnail and calcThumbnailSize.
inline constexpr int kScaleLongerSide = 0;
inline constexpr int kScaleShorterSide = 1;

// The thin wrappers, one per entry point. Their error only says that the
// library or the entry point is missing; what the library itself reports is
// in the value (a handle of 0, a non-zero encode result).
base::Result<Handle> EpegFileOpen(std::string_view path);
base::Result<std::pair<int32_t, int32_t>> EpegSizeGet(Handle handle);
base::Result<void> EpegDecodeSizeSet(Handle handle, int32_t width,
                                     int32_t height);
base::Result<void> EpegQualitySet(Handle handle, int32_t quality);
base::Result<void> EpegMemoryOutputSet(Handle handle, OutputBuffer* out);
base::Result<void> EpegFileOutputSet(Handle handle, const std::string& path);
// The raw return of the encode: 0 = success.
base::Result<uintptr_t> EpegEncode(Handle handle);
base::Result<void> EpegClose(Handle handle);

// A JPEG thumbnail of the file at input whose sides come from
// calcThumbnailSize(width, height, size, scale_type), encoded at quality.
// Errors: "Epeg could not open image <input>", "Epeg encode error", or the
// missing-library error.
base::Result<std::string> Thumbnail(const std::string& input, int size,
                                    int quality, int scale_type);

// The file at input resized to exactly width x height at quality 100. With an
// empty output the JPEG bytes are returned; otherwise the library writes the
// file at output and the result is empty. Errors as for Thumbnail.
base::Result<std::string> Resize(const std::string& input,
                                 const std::string& output, int width,
                                 int height);

// The size of a thumbnail no larger than size: scale type 0 fits the longer
// side (the height of a square image) to size, scale type 1 the shorter side;
// an image whose longer side is at most size keeps its size. Integer
// division truncates; the products are computed without overflow.
// Non-positive sides are returned unchanged.
std::pair<int32_t, int32_t> calcThumbnailSize(int32_t width, int32_t height,
                                              int32_t size, int scale_type);

// A copy of the size bytes at data (empty for a null pointer or a size that
// is not positive).
std::string convertCBuf(const unsigned char* data, int32_t size);

// The folder to load the library from (the service's -binDir), the only
// place it is loaded from (a relative folder is taken against the current
// folder at the first use). Call it before the first use of the binding, as the
// service does right after reading its options; once the library has been
// loaded, later calls change nothing (its handles must be closed by the library
// that opened them). With an empty folder there is no library.
void SetLibraryDir(std::string dir);

namespace internal {
class Library;
}  // namespace internal

// Makes the binding load the library named file_name from dir (no library
// when dir is empty) instead, for as long as the object lives (tests of a
// missing library or entry point). Not for use while other threads call the
// binding.
class ScopedLibraryOverrideForTesting {
 public:
  explicit ScopedLibraryOverrideForTesting(std::string file_name,
                                           std::string dir = "");
  ~ScopedLibraryOverrideForTesting();
  ScopedLibraryOverrideForTesting(const ScopedLibraryOverrideForTesting&) =
      delete;
  ScopedLibraryOverrideForTesting& operator=(
      const ScopedLibraryOverrideForTesting&) = delete;

 private:
  std::unique_ptr<internal::Library> library_;
};

}  // namespace thumblib

#endif  // THUMBLIB_THUMB_LIBRARY_H_
