#include "task/file_names.h"

#include <vector>

#include "platform/files.h"
#include "platform/path_rules.h"
#include "platform/paths.h"
#include "task/cache_store.h"
#include "util/files.h"

namespace task {
namespace {

using platform::ErrorKind;

// The file name of path: what follows its last separator.
std::string FileName(const std::string& path) {
  return std::string(platform::FileNameOf(path));
}

// An absolute, lexically normal form of a folder without trailing
// separator.
std::string NormalFolder(const std::string& dir) {
  auto abs = platform::AbsolutePath(dir);
  return platform::CleanPath(abs ? *abs : dir);
}

// Whether a and b are one file (device and index), both existing.
bool SameFile(const std::string& a, const std::string& b) {
  auto sa = platform::Status(a);
  auto sb = platform::Status(b);
  return sa && sb && sa->device == sb->device && sa->index == sb->index;
}

// CompressSync's test of an output folder: the image's own folder as the
// caller wrote it, lexically or on disk.
bool SyncIsInPlace(const std::string& path, const std::string& outputDir) {
  std::string dir = util::DirOf(path);
  if (outputDir == dir) return true;
  // The same folder written in another form must count as in place: the
  // result would land on the image itself.
  if (NormalFolder(outputDir) == NormalFolder(dir)) return true;
  return SameFile(outputDir, dir);
}

}  // namespace

bool IsWebpFormat(const std::string& format) {
  return format == "webp_lossy" || format == "webp_lossless";
}

base::Result<OutputPlan> PlanOutput(const CacheStore& cache,
                                    const std::string& path,
                                    const CompressOptions& opt) {
  OutputPlan plan;
  auto source = util::CanonicalPath(path);
  if (!source) return base::Unexpected(source.error());
  plan.sourcePath = *source;
  if (auto e = RefuseCacheFolder(cache, plan.sourcePath, path)) {
    return base::Unexpected(*e);
  }
  std::string folder = util::DirOf(plan.sourcePath);
  if (opt.output_dir.empty()) {
    plan.inPlace = true;
  } else {
    if (auto e = RequireFolder(opt.output_dir)) return base::Unexpected(*e);
    auto out = util::CanonicalFolder(opt.output_dir);
    if (!out) return base::Unexpected(out.error());
    if (auto e =
            RefuseCacheFolder(cache, *out, "output folder " + opt.output_dir)) {
      return base::Unexpected(*e);
    }
    plan.inPlace = *out == folder;
    folder = *out;
  }
  plan.outputPath = plan.inPlace ? plan.sourcePath
                                 : platform::JoinPath(folder, FileName(path));
  if (IsWebpFormat(opt.format)) plan.outputPath += ".webp";
  // A file already there keeps its spelling where case is ignored, so the
  // path compares equal with that file's own (a registered image's).
  if (!plan.inPlace || IsWebpFormat(opt.format)) {
    plan.outputPath =
        platform::JoinPath(folder, platform::StoredFileName(plan.outputPath));
  }
  return plan;
}

std::string SyncOutputPath(const std::string& path,
                           const std::string& outputDir) {
  if (outputDir.empty()) return FileName(path);
  // In place the result is the image's own file, whatever form the output
  // folder was written in.
  if (SyncIsInPlace(path, outputDir)) return path;
  return platform::CleanPath(platform::JoinPath(outputDir, FileName(path)));
}

base::MaybeError RequireFolder(const std::string& dir) {
  auto st = platform::Status(dir);
  if (!st) {
    if (st.error().kind == ErrorKind::kNotFound ||
        st.error().kind == ErrorKind::kNotFolder) {
      return base::Error("output folder " + dir + " does not exist");
    }
    return util::FileError("output folder", dir, st.error());
  }
  if (st->kind != platform::FileKind::kFolder) {
    return base::Error("output folder " + dir + " is not a folder");
  }
  return std::nullopt;
}

base::MaybeError RefuseCacheFolder(const CacheStore& cache,
                                   const std::string& canonical,
                                   const std::string& shown) {
  for (const std::string& f : cache.CacheOnlyFolders()) {
    auto folder = util::CanonicalFolder(f);
    if (folder && util::IsInsideFolder(canonical, *folder)) {
      return base::Error(shown + " is inside the cache folder " + *folder);
    }
  }
  return std::nullopt;
}

}  // namespace task
