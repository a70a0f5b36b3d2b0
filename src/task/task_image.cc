#include "task/task_image.h"

#include <filesystem>
#include <sstream>
#include <system_error>

#include "app/settings.h"
#include "base/log.h"
#include "img/png_encoder.h"
#include "img/thumbnail.h"
#include "task/errors.h"
#include "util/files.h"

namespace task {
namespace {

namespace fs = std::filesystem;

std::atomic<uint64_t> _uuid{0};

const ::CompressOptions& OptionsOf(const OptionPtr& option) {
  return option ? *option : ::CompressOptions::default_instance();
}

bool IsWebpFormat(const std::string& format) {
  return format == "webp_lossy" || format == "webp_lossless";
}

// An absolute, lexically normal form of a folder without trailing "/".
std::string NormalFolder(const std::string& dir) {
  std::error_code ec;
  fs::path p = fs::absolute(dir, ec);
  if (ec) p = dir;
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string CacheFolder(const char* name) {
  return (fs::path(app::GetSettings().CacheDir) / name).string();
}

base::MaybeError MakeFolder(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Error("mkdir " + dir + ": " + ec.message());
  return std::nullopt;
}

}  // namespace

std::mutex& thumbnailLock() {
  static std::mutex mu;
  return mu;
}

std::string encodedName(const std::string& path) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((path.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint8_t>(path[k]); };
  for (; i + 3 <= path.size(); i += 3) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = path.size() - i;
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string dirPart(const std::string& path) { return util::DirOf(path); }

bool isReplacingFor(const std::string& path, const ::CompressOptions& opt) {
  const std::string& out = opt.output_dir();
  if (out.empty()) return true;
  std::string dir = dirPart(path);
  if (out == dir) return true;
  // The same folder written in another form must count as in place: the
  // result would land on the image itself, and without a backup a restore
  // would delete it.
  if (NormalFolder(out) == NormalFolder(dir)) return true;
  std::error_code ec;
  return fs::equivalent(out, dir, ec) && !ec;
}

std::string OutputPathFor(const std::string& path,
                          const ::CompressOptions& opt) {
  std::string result;
  if (isReplacingFor(path, opt)) {
    // In place the result is the image's own file, whatever form the output
    // folder was written in.
    result = path;
  } else {
    result = (fs::path(opt.output_dir()) / fs::path(path).filename())
                 .lexically_normal()
                 .string();
  }
  if (IsWebpFormat(opt.format())) result += ".webp";
  return result;
}

bool isReplacingWithDifferentFormatFor(const std::string& path,
                                       const ::CompressOptions& opt) {
  return isReplacingFor(path, opt) && OutputPathFor(path, opt) != path;
}

// ---------------------------------------------------------------------------

TaskImage::TaskImage(uint64_t id, std::string path, int64_t size)
    : ID(id), Path(std::move(path)), OriginalSize(size) {}

std::shared_ptr<TaskImage> TaskImage::NewTaskImage(std::string path,
                                                   int64_t size) {
  uint64_t id = _uuid.fetch_add(1) + 1;
  return std::shared_ptr<TaskImage>(new TaskImage(id, std::move(path), size));
}

TaskImage::State TaskImage::Snapshot() const {
  std::lock_guard<std::mutex> l(stateMu_);
  return state_;
}

bool TaskImage::IsCompressed() const {
  std::lock_guard<std::mutex> l(stateMu_);
  return state_.IsCompressed;
}

int64_t TaskImage::CompressedSize() const {
  std::lock_guard<std::mutex> l(stateMu_);
  return state_.CompressedSize;
}

OptionPtr TaskImage::Option() const {
  std::lock_guard<std::mutex> l(stateMu_);
  return state_.Option;
}

bool TaskImage::isReplacing() const {
  OptionPtr option = Option();
  return isReplacingFor(Path, OptionsOf(option));
}

std::string TaskImage::OutputPath() const {
  OptionPtr option = Option();
  return OutputPathFor(Path, OptionsOf(option));
}

bool TaskImage::isReplacingWithDifferentFormat() const {
  OptionPtr option = Option();
  return isReplacingWithDifferentFormatFor(Path, OptionsOf(option));
}

std::string TaskImage::OriginalImagePath() const {
  State s = Snapshot();
  if (s.IsCompressed && isReplacingFor(Path, OptionsOf(s.Option))) {
    return s.backupPath;
  }
  return Path;
}

std::string TaskImage::CompressedImagePath() const {
  State s = Snapshot();
  if (!s.IsCompressed) return "";
  return OutputPathFor(Path, OptionsOf(s.Option));
}

bool TaskImage::SetOptionUnlessCompressed(OptionPtr option) {
  std::lock_guard<std::mutex> l(stateMu_);
  if (state_.IsCompressed) return false;
  state_.Option = std::move(option);
  return true;
}

base::MaybeError TaskImage::Restore() {
  std::lock_guard<std::mutex> task(mu_);
  State s = Snapshot();
  if (!s.IsCompressed) return errorNotCompressed();
  if (isReplacingFor(Path, OptionsOf(s.Option))) {
    if (auto e = unbackup(); e && backupPinned_) {
      // The copy back failed: the result stays in place, the backup stays
      // where it is, and the task stays compressed so that a later restore
      // can try again.
      base::log::Error("restore: " + e->text(),
                       {{"path", Path}, {"backup", s.backupPath}});
      return e;
    }
  } else {
    util::RemoveFile(OutputPathFor(Path, OptionsOf(s.Option)));
  }
  std::lock_guard<std::mutex> l(stateMu_);
  state_.IsCompressed = false;
  state_.CompressedSize = 0;
  return std::nullopt;
}

base::Result<std::string> TaskImage::ThumbnailImagePath() {
  {
    std::lock_guard<std::mutex> l(stateMu_);
    if (!state_.thumbnailPath.empty()) return state_.thumbnailPath;
  }
  std::lock_guard<std::mutex> thumb(thumbnailLock());
  base::MaybeError e = initThumbnailPath();
  if (e) return base::Unexpected(*e);
  std::lock_guard<std::mutex> l(stateMu_);
  return state_.thumbnailPath;
}

base::MaybeError TaskImage::initThumbnailPath() {
  std::lock_guard<std::mutex> task(mu_);
  auto thumb = img::MakeThumbnail(OriginalImagePath());
  if (!thumb) return thumb.error();
  auto bytes = img::PNGImageToBytes(*thumb);
  if (!bytes) return bytes.error();
  std::string dir = CacheFolder("thumbnail");
  if (auto e = MakeFolder(dir)) return e;
  std::string target = (fs::path(dir) / encodedName(Path)).string();
  // Write-then-rename, so a preview never reads a half-written thumbnail.
  if (auto e = util::WriteFileReplacing(target, *bytes, /*durable=*/false)) {
    return e;
  }
  std::lock_guard<std::mutex> l(stateMu_);
  state_.thumbnailPath = target;
  return std::nullopt;
}

void TaskImage::DropCacheFiles() {
  std::lock_guard<std::mutex> task(mu_);
  State s = Snapshot();
  if (!s.backupPath.empty()) {
    if (backupPinned_) {
      // The only good copy of the image may be this file; keep it.
      base::log::Warn("remove: keeping backup after a failed copy back",
                      {{"path", Path}, {"backup", s.backupPath}});
    } else {
      util::RemoveFile(s.backupPath);
    }
  }
  if (!s.thumbnailPath.empty()) util::RemoveFile(s.thumbnailPath);
  std::lock_guard<std::mutex> l(stateMu_);
  state_.backupPath.clear();
  state_.thumbnailPath.clear();
}

std::string TaskImage::DebugString() const {
  State s = Snapshot();
  std::ostringstream os;
  os << "{id:" << ID << " path:" << Path << " originalSize:" << OriginalSize
     << " compressedSize:" << s.CompressedSize
     << " isCompressed:" << (s.IsCompressed ? "true" : "false")
     << " backupPath:" << s.backupPath << " thumbnailPath:" << s.thumbnailPath
     << " option:" << (s.Option ? s.Option->ShortDebugString() : "<nil>")
     << "}";
  return os.str();
}

base::MaybeError TaskImage::backup() {
  if (backupPinned_) {
    State s = Snapshot();
    return base::Error("backup " + s.backupPath +
                       ": kept, an earlier copy back to " + Path +
                       " has not succeeded");
  }
  std::string dir = CacheFolder("backup");
  if (auto e = MakeFolder(dir)) return e;
  std::string target = (fs::path(dir) / encodedName(Path)).string();
  // Durable before any image file is touched: the backup may become the only
  // copy of the original.
  if (auto e = util::CopyFileDurably(Path, target)) return e;
  std::lock_guard<std::mutex> l(stateMu_);
  state_.backupPath = target;
  return std::nullopt;
}

base::MaybeError TaskImage::unbackup() {
  State s = Snapshot();
  if (s.backupPath.empty()) return errorNoBackup();
  // Temp copy, flush, rename over Path: the image is never absent, and a
  // crash leaves either the result or the whole original at Path.
  if (auto e = util::CopyFileDurably(s.backupPath, Path)) {
    backupPinned_ = true;
    return e;
  }
  backupPinned_ = false;
  base::MaybeError result = util::RemoveFile(s.backupPath);
  {
    std::lock_guard<std::mutex> l(stateMu_);
    state_.backupPath.clear();
  }
  if (isReplacingWithDifferentFormatFor(Path, OptionsOf(s.Option))) {
    util::RemoveFile(OutputPathFor(Path, OptionsOf(s.Option)));
  }
  return result;
}

}  // namespace task
