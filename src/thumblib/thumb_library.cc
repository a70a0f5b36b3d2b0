#include "thumblib/thumb_library.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <type_traits>

#include "base/log.h"
#include "platform/library.h"
#include "platform/os_error.h"
#include "platform/path_rules.h"
#include "platform/paths.h"
#include "platform/platform.h"

namespace thumblib {
namespace internal {

enum Entry {
  kFileOpen,
  kSizeGet,
  kDecodeSizeSet,
  kQualitySet,
  kMemoryOutputSet,
  kFileOutputSet,
  kEncode,
  kClose,
  // Ours, beside the eight the binding needs: releases a buffer handed over
  // by a memory-output encode. A library without it keeps its buffers.
  kMemoryFree,
  kEntryCount
};

constexpr std::array<const char*, kEntryCount> kEntryNames = {
    "epeg_file_open",
    "epeg_size_get",
    "epeg_decode_size_set",
    "epeg_quality_set",
    "epeg_memory_output_set",
    "epeg_file_output_set",
    "epeg_encode",
    "epeg_close",
    "epeg_memory_free"};

// One shared library opened on first use from its folder, its entry points
// looked up on first use. Once a load or lookup has failed, it keeps failing
// with the same error.
class Library {
 public:
  // `file_name` in the folder `dir`, and nowhere else: with no folder, or
  // no loadable file there, there is no library.
  Library(std::string dir, std::string file_name)
      : dir_(std::move(dir)), file_name_(std::move(file_name)) {}
  ~Library() = default;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  base::Result<void*> Symbol(Entry entry) {
    std::call_once(load_once_, [this] { Load(); });
    if (load_error_) return base::Unexpected(*load_error_);
    Slot& slot = slots_[entry];
    std::call_once(slot.once, [&] {
      platform::OsResult<void*> fn = handle_.Symbol(kEntryNames[entry]);
      if (fn) {
        slot.fn = *fn;
      } else {
        slot.error = base::Error("thumbnail library " + loaded_from_ +
                                 " has no entry point " + kEntryNames[entry] +
                                 ": " + fn.error().text);
      }
    });
    if (slot.error) return base::Unexpected(*slot.error);
    return slot.fn;
  }

 private:
  void Load() {
    const std::string cannot = "cannot load thumbnail library " + file_name_;
    if (dir_.empty()) {
      load_error_ = base::Error(cannot + ": no tool folder given");
      return;
    }
    // Opened at its absolute path and never searched for: a file of its
    // name in the current folder, beside the program or on the library
    // search path would run its own code inside the service.
    platform::OsResult<std::string> path =
        platform::AbsolutePath(platform::JoinPath(dir_, file_name_));
    if (!path) {
      load_error_ = base::Error(cannot + " from the tool folder " + dir_ +
                                ": " + path.error().text);
      return;
    }
    platform::OsResult<platform::SharedLibrary> lib =
        platform::SharedLibrary::Load(*path);
    if (!lib) {
      // The text names the path tried.
      load_error_ =
          base::Error(cannot + " from the tool folder: " + lib.error().text);
      return;
    }
    handle_ = std::move(*lib);
    loaded_from_ = *path;
  }

  struct Slot {
    std::once_flag once;
    void* fn = nullptr;
    std::optional<base::Error> error;
  };

  const std::string dir_;
  const std::string file_name_;
  std::string loaded_from_;  // set by Load
  std::once_flag load_once_;
  platform::SharedLibrary handle_;
  std::optional<base::Error> load_error_;
  std::array<Slot, kEntryCount> slots_;
};

}  // namespace internal

namespace {

using internal::Entry;
using internal::Library;

std::atomic<Library*> g_override{nullptr};

// The folder SetLibraryDir names. Reached through a function so that it is
// ready for callers from other files' static initialisers.
struct LibraryDir {
  std::mutex mutex;
  std::string dir;  // guarded by mutex
};
LibraryDir& TheLibraryDir() {
  static LibraryDir* const kDir = new LibraryDir;
  return *kDir;
}

// The library of the service, made on first use from the folder set then.
// It is never destroyed: handles it opened may outlive any owner.
Library& DefaultLibrary() {
  static Library* const kDefault = [] {
    LibraryDir& d = TheLibraryDir();
    std::lock_guard<std::mutex> lock(d.mutex);
    return new Library(d.dir,
                       std::string(platform::ThumbnailLibraryFileName()));
  }();
  return *kDefault;
}

Library& ActiveLibrary() {
  if (Library* lib = g_override.load(std::memory_order_acquire)) return *lib;
  return DefaultLibrary();
}

void PrintCallResult(std::string_view name, uintptr_t ret, int err) {
  const std::string lines = std::string(name) + " ret: " + std::to_string(ret) +
                            " \nerr: " + platform::ErrnoText(err) + "\n";
  base::log::PrintDiagnostic(lines);
}

template <typename T>
uintptr_t Word(T value) {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<uintptr_t>(value);
  } else {
    return static_cast<uintptr_t>(value);
  }
}

// Calls one entry point with every argument widened to a machine word, the
// way the library expects to be called, and prints the call's result.
template <typename... Args>
base::Result<uintptr_t> Call(Entry entry, std::string_view name, Args... args) {
  base::Result<void*> fn = ActiveLibrary().Symbol(entry);
  if (!fn) return base::Unexpected(fn.error());
  using Fn = uintptr_t (*)(decltype(Word(args))...);
  errno = 0;
  const uintptr_t ret = reinterpret_cast<Fn>(*fn)(Word(args)...);
  const int err = errno;
  PrintCallResult(name, ret, err);
  return ret;
}

// The library's int results arrive in the low half of the return register.
int32_t AsInt(uintptr_t ret) { return static_cast<int32_t>(ret); }

base::Result<void> Drop(base::Result<uintptr_t> r) {
  if (!r) return base::Unexpected(r.error());
  return {};
}

// Releases a buffer the library handed over, when it can.
void ReleaseOutput(unsigned char* data) {
  if (!data) return;
  base::Result<void*> fn = ActiveLibrary().Symbol(internal::kMemoryFree);
  if (!fn) return;
  reinterpret_cast<uintptr_t (*)(uintptr_t)> (*fn)(Word(data));
}

// Closes the handle on every way out; Close() closes early.
class HandleCloser {
 public:
  explicit HandleCloser(Handle handle) : handle_(handle) {}
  ~HandleCloser() { Close(); }
  HandleCloser(const HandleCloser&) = delete;
  HandleCloser& operator=(const HandleCloser&) = delete;
  void Close() {
    if (handle_ != 0) (void)EpegClose(std::exchange(handle_, 0));
  }

 private:
  Handle handle_;
};

base::Error CouldNotOpen(const std::string& path) {
  return base::Error("Epeg could not open image " + path);
}

base::Error EncodeError() { return base::Error("Epeg encode error"); }

// Runs a memory-output encode and returns the copied bytes. An encode that
// reports success without bytes is an encode error too.
base::Result<std::string> EncodeToMemory(Handle handle, HandleCloser& closer) {
  OutputBuffer out;
  RETURN_IF_ERROR(EpegMemoryOutputSet(handle, &out));
  base::Result<uintptr_t> rc = EpegEncode(handle);
  if (!rc) return base::Unexpected(rc.error());
  closer.Close();
  if (AsInt(*rc) != 0 || out.data == nullptr || out.size <= 0) {
    ReleaseOutput(out.data);
    return base::Unexpected(EncodeError());
  }
  std::string bytes = convertCBuf(out.data, out.size);
  ReleaseOutput(out.data);
  return bytes;
}

}  // namespace

base::Result<Handle> EpegFileOpen(std::string_view path) {
  // UTF-8 on every platform: on Windows the library converts it and opens
  // the file through the wide API (tools/epeg), so any name reaches it.
  const std::string native = platform::PathForThumbnailLibrary(path);
  // A zero byte would end the path early and could name another file.
  if (native.find('\0') != std::string::npos) return Handle{0};
  return Call(internal::kFileOpen, "EpegFileOpen", native.c_str());
}

base::Result<std::pair<int32_t, int32_t>> EpegSizeGet(Handle handle) {
  int32_t width = 0, height = 0;
  RETURN_IF_ERROR(
      Call(internal::kSizeGet, "EpegSizeGet", handle, &width, &height));
  return std::make_pair(width, height);
}

base::Result<void> EpegDecodeSizeSet(Handle handle, int32_t width,
                                     int32_t height) {
  return Drop(Call(internal::kDecodeSizeSet, "EpegDecodeSizeSet", handle, width,
                   height));
}

base::Result<void> EpegQualitySet(Handle handle, int32_t quality) {
  return Drop(Call(internal::kQualitySet, "EpegQualitySet", handle, quality));
}

base::Result<void> EpegMemoryOutputSet(Handle handle, OutputBuffer* out) {
  return Drop(Call(internal::kMemoryOutputSet, "EpegMemoryOutputSet", handle,
                   &out->data, &out->size));
}

base::Result<void> EpegFileOutputSet(Handle handle, const std::string& path) {
  return Drop(Call(internal::kFileOutputSet, "EpegFileOutputSet", handle,
                   path.c_str()));
}

base::Result<uintptr_t> EpegEncode(Handle handle) {
  return Call(internal::kEncode, "EpegEncode", handle);
}

base::Result<void> EpegClose(Handle handle) {
  return Drop(Call(internal::kClose, "EpegClose", handle));
}

std::pair<int32_t, int32_t> calcThumbnailSize(int32_t width, int32_t height,
                                              int32_t size, int scale_type) {
  if (width <= 0 || height <= 0) return {width, height};
  const int64_t w = width, h = height, s = size;
  if (scale_type == kScaleShorterSide) {
    if (w > h && w > s) return {static_cast<int32_t>(w * s / h), size};
    if (w <= h && h > s) return {size, static_cast<int32_t>(h * s / w)};
    return {width, height};
  }
  if (w > h) {
    if (w > s) return {size, static_cast<int32_t>(h * s / w)};
    return {width, height};
  }
  if (h > s) return {static_cast<int32_t>(w * s / h), size};
  return {width, height};
}

std::string convertCBuf(const unsigned char* data, int32_t size) {
  if (data == nullptr || size <= 0) return {};
  return std::string(reinterpret_cast<const char*>(data),
                     static_cast<size_t>(size));
}

base::Result<std::string> Thumbnail(const std::string& input, int size,
                                    int quality, int scale_type) {
  base::Result<Handle> handle = EpegFileOpen(input);
  if (!handle) return base::Unexpected(handle.error());
  if (*handle == 0) return base::Unexpected(CouldNotOpen(input));
  HandleCloser closer(*handle);
  base::Result<std::pair<int32_t, int32_t>> source = EpegSizeGet(*handle);
  if (!source) return base::Unexpected(source.error());
  auto [width, height] =
      calcThumbnailSize(source->first, source->second, size, scale_type);
  // A very long, thin image would get a side of 0 pixels; keep one.
  RETURN_IF_ERROR(
      EpegDecodeSizeSet(*handle, std::max(width, 1), std::max(height, 1)));
  RETURN_IF_ERROR(EpegQualitySet(*handle, quality));
  return EncodeToMemory(*handle, closer);
}

base::Result<std::string> Resize(const std::string& input,
                                 const std::string& output, int width,
                                 int height) {
  base::Result<Handle> handle = EpegFileOpen(input);
  if (!handle) return base::Unexpected(handle.error());
  if (*handle == 0) return base::Unexpected(CouldNotOpen(input));
  HandleCloser closer(*handle);
  RETURN_IF_ERROR(EpegDecodeSizeSet(*handle, width, height));
  RETURN_IF_ERROR(EpegQualitySet(*handle, 100));
  if (output.empty()) return EncodeToMemory(*handle, closer);
  RETURN_IF_ERROR(EpegFileOutputSet(*handle, output));
  base::Result<uintptr_t> rc = EpegEncode(*handle);
  if (!rc) return base::Unexpected(rc.error());
  if (AsInt(*rc) != 0) return base::Unexpected(EncodeError());
  return std::string();
}

void SetLibraryDir(std::string dir) {
  LibraryDir& d = TheLibraryDir();
  std::lock_guard<std::mutex> lock(d.mutex);
  d.dir = std::move(dir);
}

ScopedLibraryOverrideForTesting::ScopedLibraryOverrideForTesting(
    std::string file_name, std::string dir)
    : library_(
          std::make_unique<Library>(std::move(dir), std::move(file_name))) {
  g_override.store(library_.get(), std::memory_order_release);
}

ScopedLibraryOverrideForTesting::~ScopedLibraryOverrideForTesting() {
  g_override.store(nullptr, std::memory_order_release);
}

}  // namespace thumblib
