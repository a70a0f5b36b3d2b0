#include "testing/test_util.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/files.h"
#include "platform/path_rules.h"
#include "platform/paths.h"
#include "platform/platform.h"

namespace testing_util {

std::string TestDataPath(std::string_view relative) {
  return platform::JoinPath(TESTDATA_DIR, relative);
}

std::string CorpusPath(std::string_view relative) {
  return platform::JoinPath(CORPUS_DIR, relative);
}

std::string ReadFileOrDie(const std::string& path) {
  std::ifstream in(platform::ToFsPath(path), std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFileOrDie(const std::string& path, std::string_view bytes) {
  std::ofstream out(platform::ToFsPath(path),
                    std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

ScopedTempDir::ScopedTempDir() {
  auto made = platform::MakeUniqueFolder(
      platform::JoinPath(platform::TempFolder(), "svc-test-"));
  if (!made) throw std::runtime_error("temp folder: " + made.error().text);
  path_ = platform::ToFsPath(*made);
  utf8_ = *made;
}

std::string NotFoundText() {
  static const std::string text = [] {
    ScopedTempDir dir;
    auto st = platform::Status(dir.Join("missing"));
    return st ? std::string() : st.error().text;
  }();
  return text;
}

std::string NativeSeparators(std::string_view path) {
  std::string native(path);
  std::replace(native.begin(), native.end(), '/',
               platform::PreferredSeparator());
  return native;
}

std::filesystem::perms StoredPermissions(std::filesystem::perms requested) {
  namespace fs = std::filesystem;
  if (!platform::kIsWindows) return requested;
  const fs::perms readable =
      fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  if ((requested & fs::perms::owner_write) == fs::perms::none) return readable;
  return readable | fs::perms::owner_write | fs::perms::group_write |
         fs::perms::others_write;
}

namespace {

// Removes a tree, entries first, without following links. A read-only entry
// (the Windows attribute) is made writable and tried again; whatever still
// cannot go is named on stderr and left. std::filesystem::remove_all is
// not used: MinGW's libstdc++ loops for ever on an entry it cannot remove.
void RemoveTree(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  if (ec || !fs::exists(st)) return;
  if (fs::is_directory(st)) {
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end;
         it.increment(ec)) {
      entries.push_back(it->path());
    }
    for (const fs::path& e : entries) RemoveTree(e);
  }
  if (fs::remove(path, ec) || !ec) return;
  fs::permissions(path, fs::perms::owner_write, fs::perm_options::add, ec);
  if (!fs::remove(path, ec) && ec) {
    if (fs::is_directory(st)) return;  // an entry of it was named already
    std::fprintf(stderr, "test folder: cannot remove %s: %s\n",
                 path.string().c_str(), ec.message().c_str());
  }
}

}  // namespace

ScopedTempDir::~ScopedTempDir() { RemoveTree(path_); }

std::string ScopedTempDir::Join(std::string_view name) const {
  // Windows spells the separators of "a/b" as the service does, so that
  // tests compare paths as the service gives them back.
  return platform::JoinPath(utf8_, NativeSeparators(name));
}

}  // namespace testing_util
