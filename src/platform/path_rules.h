// The lexical rules of paths: separators, roots, the folder part, joining and
// cleaning. They differ between POSIX and Windows, so each function takes the
// rules to follow as data (the native ones by default), and the Windows rules
// are tested on every platform.
//
// POSIX: "/" separates; a path starting with "/" is absolute.
// Windows: "\" and "/" both separate. A path starts with one of these roots:
//   "C:\a"                  drive and root: absolute
//   "C:a"                   drive only: relative to that drive's current folder
//   "\a"                    root only: relative to the current drive
//   "\\server\share\a"      UNC: absolute, the share is the root
//   "\\?\C:\a", "\\?\UNC\server\share\a", "\\.\device"
//                           taken literally by Windows: never cleaned
// Paths are UTF-8 bytes; the rules look at ASCII bytes only, which never
// occur inside a multi-byte UTF-8 character.
//
// Thread safety: pure functions.
#ifndef PLATFORM_PATH_RULES_H_
#define PLATFORM_PATH_RULES_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

enum class PathStyle { kPosix, kWindows };

// Whether two names that differ only in letter case name one file: a rule of
// the file system that holds the folder. Windows (NTFS, FAT, exFAT) ignores
// case by default; the Linux file systems a service keeps its images on
// (ext4, btrfs, xfs) do not. Callers that must tell whether two paths name
// one file before either exists (the output claims) follow the native rule;
// tests pass the other one.
enum class NameCase { kExact, kIgnoreCase };

#ifdef _WIN32
inline constexpr PathStyle kNativePathStyle = PathStyle::kWindows;
inline constexpr NameCase kNativeNameCase = NameCase::kIgnoreCase;
#else
inline constexpr PathStyle kNativePathStyle = PathStyle::kPosix;
inline constexpr NameCase kNativeNameCase = NameCase::kExact;
#endif

// Whether c separates path elements.
constexpr bool IsSeparator(char c, PathStyle style = kNativePathStyle) {
  return c == '/' || (style == PathStyle::kWindows && c == '\\');
}

// The separator put between a folder and a name.
constexpr char PreferredSeparator(PathStyle style = kNativePathStyle) {
  return style == PathStyle::kWindows ? '\\' : '/';
}

// The length of path's root, with the separator that ends it: "/" (1),
// "C:\" (3), "C:" (2), "\" (1), "\\server\share\" (to and with the separator
// after the share; the whole path when nothing follows the share), and the
// long and device forms above with their own roots. 0 for a relative path.
size_t RootLength(std::string_view path, PathStyle style = kNativePathStyle);

// Whether path names the same file whatever the current folder (and drive).
bool IsAbsolutePath(std::string_view path, PathStyle style = kNativePathStyle);

// Position of the last separator after path's root; npos when there is none.
size_t LastSeparator(std::string_view path, PathStyle style = kNativePathStyle);

// The last element of path: what follows its last separator (and its root);
// empty when path ends with a separator or is only a root.
std::string_view FileNameOf(std::string_view path,
                            PathStyle style = kNativePathStyle);

// The folder part of path, separators before the last element removed: "."
// when path has neither a separator nor a root, the root itself ("/", "C:\",
// "C:", "\\server\share\") when the last element sits in it.
std::string DirOf(std::string_view path, PathStyle style = kNativePathStyle);

// dir and name joined with one separator (none added when dir is empty, ends
// with a separator, or is a bare drive "C:").
std::string JoinPath(std::string_view dir, std::string_view name,
                     PathStyle style = kNativePathStyle);

// The lexically shortest path naming the same file: duplicate separators,
// "." elements and ".." elements after a name removed, ".." at an absolute
// root dropped; "." when empty ("C:." for a bare drive). Windows: separators
// become "\"; the literal forms ("\\?\...") are returned unchanged.
std::string CleanPath(std::string_view path,
                      PathStyle style = kNativePathStyle);

// The key under which path is compared with others by the rule: path itself
// for kExact; for kIgnoreCase with every ASCII letter in upper case. Letters
// beyond ASCII are left as they are, so two names that differ only in the
// case of such a letter count as two (Windows's own table folds them too).
std::string NameKey(std::string_view path, NameCase rule = kNativeNameCase);

// Whether a and b spell the same path by the rules of style, lexically:
// POSIX, the same bytes once cleaned; Windows, once cleaned (so "/" and "\"
// alike) and ignoring the letter case of ASCII letters, as its file systems
// do by default (other letters compare as bytes: their case table belongs
// to the volume).
bool SamePathText(std::string_view a, std::string_view b,
                  PathStyle style = kNativePathStyle);

}  // namespace platform

#endif  // PLATFORM_PATH_RULES_H_
