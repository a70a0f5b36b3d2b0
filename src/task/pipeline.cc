#include "task/pipeline.h"

#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/log.h"
#include "img/codecs.h"
#include "img/detect.h"
#include "img/gif_structure.h"
#include "img/image.h"
#include "img/png_chunks.h"
#include "img/whole_file.h"
#include "platform/files.h"
#include "platform/path_rules.h"
#include "platform/paths.h"
#include "task/cache_store.h"
#include "task/errors.h"
#include "task/file_names.h"
#include "task/target_size.h"
#include "util/files.h"
#include "util/temp_names.h"

namespace task {
namespace {

const CompressOptions& OptionsOf(const CompressOptions* option) {
  static const CompressOptions kNone;
  return option ? *option : kNone;
}

// The file name of path: what follows its last separator.
std::string FileName(const std::string& path) {
  return std::string(platform::FileNameOf(path));
}

std::string Absolute(const std::string& path) {
  auto p = platform::AbsolutePath(path);
  return p ? *p : path;
}

std::string JoinDir(const std::string& dir, const std::string& name) {
  return platform::JoinPath(dir, name);
}

// A codec that hits a full disk may still exit 0 and leave a cut-short file.
// Before a result goes anywhere near the image, check that it is whole
// (img/whole_file.h), a GIF by its whole block structure. kind is "jpg",
// "png", "gif" or "webp".
base::MaybeError CheckWhole(const std::string& path, const std::string& kind,
                            const std::string& shownPath) {
  auto file = platform::File::OpenForReading(path);
  if (!file) return util::FileError("open", path, file.error());
  base::MaybeError why;
  if (std::optional<img::WholeKind> k = img::WholeKindOf(kind)) {
    auto found = img::CheckWholeFile(*file, path, *k, true);
    if (found && found->whole) return std::nullopt;
    if (found) why = found->why;
  }
  return base::Error("incomplete " + kind + " output for " + shownPath +
                     " (disk full?)" + (why ? ": " + why->text() : ""));
}

// An animated PNG would lose every frame but the first in the PNG codecs
// (and in a WebP conversion): it is refused before any codec runs. path is
// the file the codec would read; errors name shownPath.
base::MaybeError RefuseAnimatedPng(const std::string& format,
                                   const std::string& path,
                                   const std::string& shownPath) {
  if (format != "png") return std::nullopt;
  auto file = platform::File::OpenForReading(path);
  if (!file) return util::FileError("open", shownPath, file.error());
  auto animated = img::PNGIsAnimated(img::GifReadAtFile(*file, shownPath));
  if (!animated) return animated.error();
  if (*animated) return ErrorAnimatedPngNotSupported();
  return std::nullopt;
}

// e with every temporary name in its text replaced by the name the caller
// knows (pairs of temporary and shown text, longest first). The codecs only
// see the temporary names, so their messages carry them; the log keeps
// those, the caller is answered with the image's path. A named error never
// carries a temporary name and is returned as it is, so it still compares
// equal.
base::Error ShowCallerPaths(
    const base::Error& e,
    const std::vector<std::pair<std::string, std::string>>& names) {
  std::string text = e.text();
  bool changed = false;
  for (const auto& [temporary, shown] : names) {
    if (temporary.empty()) continue;
    for (size_t at = text.find(temporary); at != std::string::npos;
         at = text.find(temporary, at + shown.size())) {
      text.replace(at, temporary.size(), shown);
      changed = true;
    }
  }
  return changed ? base::Error(text) : e;
}

// Runs the chosen work from in to out. Sets kind to the format it writes.
base::MaybeError RunWork(const std::string& format, const std::string& toFormat,
                         const std::string& in, const std::string& out,
                         const CompressOptions* option, std::string& kind) {
  kind = format;
  if (option && option->targetSize > 0) {
    return CompressToRequestedSize(format, in, out, option->targetSize,
                                   option->targetWidth, option->targetHeight);
  }
  if (!toFormat.empty()) {
    kind = "webp";
    if (toFormat == "webp_lossless")
      return img::CompressWebp(in, out, true).err;
    if (toFormat == "webp_lossy") return img::CompressWebp(in, out, false).err;
    return errorFormatNotSupported();
  }
  if (format == "gif") return img::Gifsicle(in, out).err;
  if (format == "jpg") return img::Cjpeg(in, out).err;
  if (format == "png") return img::CompressPng(in, out).err;
  return errorFormatNotSupported();
}

// Drops the second name of the source. When the source has vanished from
// its own path meanwhile, the temporary name is its only name: it is put
// back instead of deleted, and true is returned (the run then places
// nothing: ErrorSourceGone).
bool PutBackInput(const std::string& renamedInputPath,
                  const std::string& inputPath) {
  if (platform::LinkStatus(inputPath)) {
    platform::RemoveFile(renamedInputPath);
    return false;
  }
  if (auto e = platform::Rename(renamedInputPath, inputPath)) {
    base::log::Error("put back error " +
                     util::FileError("rename", inputPath, *e).text());
  }
  return true;
}

// Whether the image at input is still the file the run started from.
base::MaybeError CheckSource(const std::string& input,
                             const util::FileId& source) {
  if (!source.valid()) return std::nullopt;
  auto now = util::StatId(input);
  if (!now) return now.error();
  if (!now->valid()) return ErrorSourceGone();
  if (!source.Unchanged(*now)) return ErrorSourceChanged();
  return std::nullopt;
}

// Places the result at output (util::ReplaceFileIfStill) under the checks
// that place asks for.
base::MaybeError PlaceResultAt(const std::string& result,
                               const std::string& input,
                               const std::string& output,
                               const PlaceOptions& place) {
  // The image first: a result of an older version goes nowhere.
  if (auto e = CheckSource(input, place.source)) return e;
  if (!place.checkOutput) return util::ReplaceFile(result, output);
  auto found = util::ReplaceFileIfStill(result, output, place.output);
  if (!found) return found.error();
  const bool isSource = place.output.SameFile(place.source);
  switch (*found) {
    case util::TargetFound::kExpected:
      return std::nullopt;
    case util::TargetFound::kChanged:
      return isSource ? ErrorSourceChanged() : ErrorOutputPathChanged();
    case util::TargetFound::kGone:
      return isSource ? ErrorSourceGone() : ErrorOutputPathChanged();
    case util::TargetFound::kAppeared:
      return ErrorOutputPathAppeared();
  }
  return ErrorOutputPathChanged();
}

// What CompressSync placed in this run, by output path (its name key):
// the result's identity and the kept file its placement was recorded for
// ("" at a path where no file was). A file at that path that is still this
// result is the service's own and is replaced without keeping it.
class SyncPlacements {
 public:
  static SyncPlacements& Get() {
    // Never destroyed: calls may still run while the process exits.
    static SyncPlacements* placements = new SyncPlacements;
    return *placements;
  }
  struct Placed {
    util::FileId id;
    std::string kept;
  };
  std::optional<Placed> Find(const std::string& key) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = byKey_.find(key);
    if (it == byKey_.end()) return std::nullopt;
    return it->second;
  }
  void Set(const std::string& key, Placed placed) {
    std::lock_guard<std::mutex> l(mu_);
    byKey_[key] = std::move(placed);
  }
  void Forget(const std::string& key) {
    std::lock_guard<std::mutex> l(mu_);
    byKey_.erase(key);
  }
  void ForgetAll() {
    std::lock_guard<std::mutex> l(mu_);
    byKey_.clear();
  }

 private:
  std::mutex mu_;
  std::map<std::string, Placed> byKey_;  // guarded by mu_
};

// Whether the file at output (identity there) is a result this service
// placed and may be replaced without keeping it; sets *kept to the kept file
// its placements are recorded for ("" for none). A result this run placed
// where no file was is the service's own only while it is not also the
// image being compressed: with no original kept for it, it may be the only
// copy of that picture.
base::Result<bool> IsOwnPlacedOutput(const CacheStore& cache,
                                     const std::string& output,
                                     const util::FileId& there, bool inPlace,
                                     std::string* kept) {
  kept->clear();
  std::optional<SyncPlacements::Placed> mine =
      SyncPlacements::Get().Find(platform::NameKey(output));
  if (mine && mine->id.Unchanged(there)) {
    if (mine->kept.empty()) return !inPlace;
    auto held = util::StatId(mine->kept);
    if (held && held->valid()) {
      *kept = mine->kept;
      return true;
    }
  }
  base::Result<std::string> earlier =
      cache.KeptPathProvingPlaced(output, there);
  if (!earlier) return base::Unexpected(earlier.error());
  *kept = *earlier;
  return !kept->empty();
}

}  // namespace

bool IsSupportedSource(const std::string& format) {
  return format == "jpg" || format == "png" || format == "gif";
}

base::MaybeError RefuseHeldByOtherService(const CacheStore& cache,
                                          const OutputPlan& plan,
                                          const std::string& shown) {
  base::Result<std::string> holder =
      cache.OtherLiveRunHolding({plan.sourcePath, plan.outputPath});
  if (!holder) return holder.error();
  if (holder->empty()) return std::nullopt;
  base::log::Warn(
      "another service process on this cache folder holds the "
      "image or its output path",
      {{"path", shown}, {"output", plan.outputPath}, {"run", *holder}});
  return ErrorHeldByOtherService();
}

base::MaybeError doCompress(const std::string& format,
                            const std::string& toFormat,
                            const std::string& inputPath,
                            const std::string& outputPath,
                            const CompressOptions* option,
                            const PlaceOptions& place, PlaceResult* result) {
  // A zero byte would cut the path short in every system call.
  if (inputPath.find('\0') != std::string::npos ||
      outputPath.find('\0') != std::string::npos) {
    return base::Error("path contains a zero byte");
  }
  auto linkName = util::NewSourceLinkName(FileName(inputPath));
  if (!linkName) return linkName.error();
  // Absolute paths: the programs run in the tool folder, and a name that
  // starts with "-" is never taken for an option.
  const std::string input = Absolute(inputPath);
  const std::string output = Absolute(outputPath);
  if (auto e = RequireFolder(util::DirOf(output))) return e;
  const std::string& filename = *linkName;
  std::string renamedInputPath = JoinDir(util::DirOf(input), filename);
  const std::string renamedOutputPath =
      util::PipelineOutputName(JoinDir(util::DirOf(output), filename));

  // Marked in use before it exists, until it is gone: an include scan running
  // meanwhile never takes it for a leftover of a killed run.
  util::LiveTemporary inUse(renamedInputPath);
  auto linked = util::LinkOrCopy(input, renamedInputPath);
  if (!linked && util::DirOf(input) != util::DirOf(output)) {
    // A folder that takes no new files (read-only, a memory card's locked
    // folder) can still be compressed into another one: the second name
    // goes beside the output.
    const std::string beside = JoinDir(util::DirOf(output), filename);
    if (auto again = util::LinkOrCopy(input, beside)) {
      base::log::Info("source folder takes no temporary file; using " + beside,
                      {{"path", inputPath}, {"why", linked.error().text()}});
      renamedInputPath = beside;
      linked = again;
    }
  }
  if (!linked) {
    base::log::Error("rename error " + linked.error().text(),
                     {{"path", inputPath}});
    return errorRenameFilename();
  }

  if (*linked && place.source.valid()) {
    // Replaced between the recorded look and the link: the codec would read
    // another file than the one recorded.
    auto read = util::StatId(renamedInputPath);
    if (!read || !place.source.Unchanged(*read)) {
      PutBackInput(renamedInputPath, input);
      return ErrorSourceChanged();
    }
  }

  base::log::Info("doCompress Option: " + CompactText(OptionsOf(option)));
  std::string kind;
  base::MaybeError e = RefuseAnimatedPng(format, renamedInputPath, inputPath);
  if (!e) {
    e = RunWork(format, toFormat, renamedInputPath, renamedOutputPath, option,
                kind);
  }
  if (place.codecDone) place.codecDone();
  // The caller's checks come before the codec's outcome, as they would had
  // they been made before it ran.
  if (place.beforePlacing) {
    if (auto before = place.beforePlacing()) e = before;
  }
  if (!e) e = CheckWhole(renamedOutputPath, kind, outputPath);
  if (e) {
    e = ShowCallerPaths(*e, {{renamedOutputPath, outputPath},
                             {renamedInputPath, inputPath},
                             {util::PipelineOutputName(filename), outputPath},
                             {filename, inputPath}});
  }
  // Deleted during the run: the original goes back to its path, and no
  // result ever takes it.
  if (PutBackInput(renamedInputPath, input) && !e) e = ErrorSourceGone();

  util::FileId made;
  if (!e) {
    auto id = util::StatId(renamedOutputPath);
    if (!id) {
      e = id.error();
    } else {
      made = *id;
      if (result) result->measuredSize = made.size;
      // Decided before anything is placed: a result that is not smaller
      // never touches the output path.
      if (place.sizeLimit >= 0 && made.size >= place.sizeLimit) {
        e = ErrorCompressLarger();
      }
    }
  }
  if (!e && place.mode && made.mode != *place.mode) {
    e = util::SetPermissions(renamedOutputPath, *place.mode);
    if (!e) made.mode = *place.mode;
  }
  if (!e) {
    // Flushed, then one rename over the target: never a moment without a
    // file at outputPath. The rename keeps the file's identity.
    e = PlaceResultAt(renamedOutputPath, input, output, place);
    if (e) {
      base::log::Error("place error " + e->text(), {{"path", inputPath}});
    } else if (result) {
      result->placed = made;
    }
  }
  if (e) {
    // Only while it is still the result: a failed swap back leaves another
    // program's file under this name.
    auto left = util::StatId(renamedOutputPath);
    if (!made.valid() || (left && made.SameFile(*left))) {
      platform::RemoveFile(renamedOutputPath);
    }
  }
  return e;
}

CompressSyncResult CompressSync(const CacheStore& cache,
                                const std::string& path_,
                                const CompressOptions* option) {
  CompressSyncResult r;
  if (path_.find('\0') != std::string::npos) {
    r.e = base::Error("path contains a zero byte");
    return r;
  }
  auto format = img::DetectFileFormat(path_);
  if (!format) {
    r.e = format.error();
    return r;
  }
  r.format = *format;
  if (!IsSupportedSource(r.format)) {
    r.e = errorFormatNotSupported();
    return r;
  }
  r.outputPath = SyncOutputPath(path_, OptionsOf(option).output_dir);
  auto fail = [&](base::Error e) {
    r.e = std::move(e);
    return r;
  };
  auto source = util::CanonicalPath(path_);
  if (!source) return fail(source.error());
  if (auto e = RefuseCacheFolder(cache, *source, path_)) return fail(*e);
  if (auto e = RequireFolder(util::DirOf(Absolute(r.outputPath)))) {
    return fail(*e);
  }
  auto output = util::CanonicalPath(r.outputPath);
  if (!output) return fail(output.error());
  if (auto e = RefuseCacheFolder(cache, *output, r.outputPath)) return fail(*e);
  auto before = util::StatId(*source);
  if (!before) return fail(before.error());
  if (auto e = RefuseHeldByOtherService(
          cache, OutputPlan{false, *source, *output}, path_)) {
    return fail(*e);
  }

  // What the result replaces (the image itself, in place) is kept first,
  // unless it is a result of the service's own that is still as placed: its
  // original, where there was one, is kept already.
  std::string kept;
  bool keptNow = false;
  auto there = util::StatId(*output);
  if (!there) return fail(there.error());
  if (there->valid()) {
    if (!there->isRegular) {
      return fail(base::Error("output path " + r.outputPath +
                              " is not a regular file"));
    }
    base::Result<bool> own =
        IsOwnPlacedOutput(cache, *output, *there, *output == *source, &kept);
    if (!own) return fail(own.error());
    if (!*own) {
      auto k = cache.KeepFile(*output, KeptKind::kReplaced);
      if (!k) return fail(k.error());
      kept = *k;
      keptNow = true;
    }
  }
  PlaceOptions place;
  if (before->valid()) place.mode = before->mode;
  place.source = *before;
  place.checkOutput = true;
  place.output = *there;
  PlaceResult placed;
  if (auto e = doCompress(r.format, "", path_, r.outputPath, option, place,
                          &placed)) {
    if (keptNow) cache.DropKept(kept);  // nothing was replaced
    return fail(*e);
  }
  // Remembered as ours only once recorded: without its placed record the
  // kept file's put-back would refuse the result, so it is kept next time.
  const std::string key = platform::NameKey(*output);
  if (kept.empty() || !cache.RecordPlaced(kept, placed.placed)) {
    SyncPlacements::Get().Set(key, {placed.placed, kept});
  } else {
    SyncPlacements::Get().Forget(key);
  }
  r.compressedSize = placed.placed.size;
  return r;
}

void ForgetSyncPlacementsForTesting() { SyncPlacements::Get().ForgetAll(); }

}  // namespace task
