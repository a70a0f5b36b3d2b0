// Interim: plain unique names without an index (replaced by the real store).
#include "task/cache_store.h"

#include <atomic>
#include <filesystem>
#include <random>

#include "app/settings.h"
#include "util/files.h"

namespace task {
namespace {
namespace fs = std::filesystem;
std::string Fresh(const char* folder) {
  static std::atomic<uint64_t> n{0};
  static const uint64_t run = std::random_device{}();
  fs::path dir = fs::path(app::GetSettings().CacheDir) / folder;
  std::error_code ec;
  fs::create_directories(dir, ec);
  return (dir / (std::to_string(run) + "-" + std::to_string(++n))).string();
}
}  // namespace

base::Result<std::string> KeepFile(const std::string& imagePath, KeptKind) {
  std::string p = Fresh("backup");
  if (auto e = util::CopyFileDurably(imagePath, p)) return base::Unexpected(*e);
  return p;
}
base::MaybeError RecordPlaced(const std::string&, const util::FileId&) {
  return std::nullopt;
}
base::MaybeError PutBackKept(const std::string& keptPath,
                             const std::string& imagePath) {
  if (auto e = util::CopyFileDurably(keptPath, imagePath)) return e;
  return util::RemoveFile(keptPath);
}
base::MaybeError DropKept(const std::string& keptPath) {
  return util::RemoveFile(keptPath);
}
base::Result<std::string> NewThumbnailPath(const std::string&) {
  return Fresh("thumbnail") + ".png";
}
}  // namespace task
