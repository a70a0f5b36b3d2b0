// Small helpers shared by the tests: fixture paths and temporary folders.
// Paths are UTF-8 strings, as everywhere in the service; an fs::path of
// ours is made with platform::ToFsPath (platform/paths.h).
#ifndef TESTING_TEST_UTIL_H_
#define TESTING_TEST_UTIL_H_

#include <filesystem>
#include <string>
#include <string_view>

namespace testing_util {

// Path of a file under the project's testdata/ folder.
std::string TestDataPath(std::string_view relative);

// Path of a file of the shared image corpus (may be absent outside CI and
// development machines; tests that need it skip when it is missing).
std::string CorpusPath(std::string_view relative);

std::string ReadFileOrDie(const std::string& path);
void WriteFileOrDie(const std::string& path, std::string_view bytes);

// The system's words for a file that is not there, in a folder that is
// ("No such file or directory" on POSIX; Windows has its own).
std::string NotFoundText();

// path with every "/" spelt as the platform's preferred separator ("\\" on
// Windows), as the service spells the paths it joins.
std::string NativeSeparators(std::string_view path);

// The permission bits a file ends up with when `requested` are set on it:
// the bits themselves on POSIX; on Windows, which keeps only a read-only
// attribute, read for all, and write for all unless the owner may not write.
std::filesystem::perms StoredPermissions(std::filesystem::perms requested);

// A fresh folder removed with everything in it when the object goes away.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The folder's path as the service spells paths: UTF-8.
  const std::string& str() const { return utf8_; }
  // The path of name in the folder.
  std::string Join(std::string_view name) const;

 private:
  std::filesystem::path path_;
  std::string utf8_;
};

}  // namespace testing_util

#endif  // TESTING_TEST_UTIL_H_
