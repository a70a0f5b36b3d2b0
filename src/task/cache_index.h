// The index of kept files: what each file in <CacheDir>/backup was kept for.
//
// Each run appends to its own index files (backup/<run>-<n>.index, see
// cache_names.h), opened with O_APPEND; every record is one line written
// with one write(2) and flushed before the kept file it describes is relied
// on (a placed record may wait for the next flush: see RecordPlaced). A kill at
// any instant therefore leaves at most the last line of one file torn, and a
// line without its line feed is ignored. The first line of a file is the header
// "imgsvc-cache-index 1"; each record line is
//
//   kept <time> <name> backup|replaced <dev> <ino> <size> <mtime> <path> <sum>
//   placed <time> <name> <dev> <ino> <size> <mtime> <sum>
//   restored <time> <name> <dev> <ino> <size> <mtime> <sum>
//   dropped <time> <name> <sum>
//
// separated by single blanks. <time> is when the record was made and <mtime>
// a file's modification time, both in nanoseconds since the epoch. The four
// numbers after the kind of a kept record are the identity of the file that
// was copied (size -1: not known, it changed during the copy); those of
// placed, the file the service then put at the image path; those of
// restored, the file a put-back left there. <path> is the image path
// (absolute; earlier versions wrote it as given, also relative) with
// every byte outside '!'..'~' and every '%' written as %XX (upper-case hex),
// so any path, with blanks, line feeds or bytes that are no UTF-8, comes back
// unchanged. <sum> is the FNV-1a hash (32 bits, eight lower-case hex digits)
// of the line before " <sum>"; a line whose sum does not match is damaged
// and ignored. Records of one kept file may be spread over the index files
// of several runs (a later run or imgsvc-recover records the put-back). The
// files of runs that have ended may be rewritten by a compaction with the
// records of kept files that are gone left out, or removed
// (cache_compact.h); what stays is byte for byte what its run wrote.
//
// Thread safety: pure functions, and ReadCacheIndex only reads.
#ifndef TASK_CACHE_INDEX_H_
#define TASK_CACHE_INDEX_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "task/cache_store.h"
#include "util/file_id.h"

namespace task {

inline constexpr std::string_view kIndexHeader = "imgsvc-cache-index 1";

struct IndexRecord {
  enum class Type { kKept, kPlaced, kRestored, kDropped };
  Type type = Type::kKept;
  int64_t timeNs = 0;
  std::string name;                   // of the kept file
  KeptKind kind = KeptKind::kBackup;  // kKept only
  std::string imagePath;              // kKept only
  util::FileId id;                    // not for kDropped
};

std::string EncodeIndexPath(std::string_view path);
// The path, or nothing when text is not one EncodeIndexPath could give.
std::optional<std::string> DecodeIndexPath(std::string_view text);

// The record's line, with its sum and line feed.
std::string FormatIndexRecord(const IndexRecord& record);
// A record line (without its line feed); nothing when it is damaged.
std::optional<IndexRecord> ParseIndexRecord(std::string_view line);

// A kept file with everything the index says about it.
struct KeptEntry {
  std::string name;
  KeptKind kind = KeptKind::kBackup;
  std::string imagePath;
  int64_t keptAtNs = 0;
  util::FileId source;    // the file that was copied
  util::FileId placed;    // the latest file the service put at imagePath
  util::FileId restored;  // the file the latest put-back left at imagePath
  bool dropped = false;   // deleted after a put-back or when dropped
};

struct CacheIndex {
  // In the order they were kept (oldest first).
  std::vector<KeptEntry> entries;
  // Damaged lines and unreadable files, one text each; they were skipped.
  std::vector<std::string> problems;
  // The names of the kept files in the folder that no kept record names
  // (its line damaged or lost, or not yet written by a run keeping it now),
  // in ascending order.
  std::vector<std::string> unrecorded;
};

// Reads every index file in backupDir. A missing folder gives an empty
// index; a folder that cannot be listed is an error. An index file removed
// between listing the folder and reading it (by a compaction) is no problem.
base::Result<CacheIndex> ReadCacheIndex(const std::string& backupDir);

// One index file as ReadCacheIndexFiles read it.
struct IndexFile {
  std::string name;
  // Its whole, undamaged records in file order, and the line of each as
  // written (with its line feed).
  std::vector<IndexRecord> records;
  std::vector<std::string> lines;
  // What was wrong with it (its part of CacheIndex::problems). A last line
  // torn by a kill never counted and is no problem.
  std::vector<std::string> problems;
};

struct CacheIndexFiles {
  CacheIndex index;
  std::vector<IndexFile> files;        // in name order
  std::vector<std::string> keptFiles;  // the kept files in the folder, sorted
};

// ReadCacheIndex, with what each index file holds and the kept files that
// were in the folder when it was listed.
base::Result<CacheIndexFiles> ReadCacheIndexFiles(const std::string& backupDir);

}  // namespace task

#endif  // TASK_CACHE_INDEX_H_
