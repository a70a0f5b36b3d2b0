#include "testing/test_util.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "platform/files.h"
#include "platform/path_rules.h"
#include "platform/paths.h"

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

ScopedTempDir::~ScopedTempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string ScopedTempDir::Join(std::string_view name) const {
  return platform::JoinPath(utf8_, name);
}

}  // namespace testing_util
