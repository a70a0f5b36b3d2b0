// A stand-in for the codec programs that opens its files as they do, through
// the C library, and that, like a Windows program that is not long-path
// aware, refuses every name of 260 characters or more. It copies its input
// (the last argument that is not an option) to its output ("--output=X" or
// "-o X"), or leaves it as it is when no output is named (a program that
// rewrites its file in place). Exit 0 on success, 2 for a name too long, 1
// for a file that cannot be read or written.
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr size_t kMaxName = 259;

bool Copy(const std::string& from, const std::string& to) {
  std::FILE* in = std::fopen(from.c_str(), "rb");
  if (in == nullptr) return false;
  std::FILE* out = std::fopen(to.c_str(), "wb");
  if (out == nullptr) {
    std::fclose(in);
    return false;
  }
  char buf[65536];
  size_t n;
  bool ok = true;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
    ok = ok && std::fwrite(buf, 1, n, out) == n;
  }
  ok = ok && !std::ferror(in);
  std::fclose(in);
  return std::fclose(out) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::string input;
  std::string output;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--output=", 0) == 0) {
      output = arg.substr(9);
    } else if (arg == "-o" && i + 1 < argc) {
      output = argv[++i];
    } else if (!arg.empty() && arg[0] != '-') {
      input = arg;
    }
  }
  for (const std::string* name : {&input, &output}) {
    if (name->size() > kMaxName) {
      std::fprintf(stderr, "name of %zu characters is too long: %s\n",
                   name->size(), name->c_str());
      return 2;
    }
  }
  if (input.empty()) return 1;
  if (output.empty()) {
    std::FILE* in = std::fopen(input.c_str(), "r+b");
    if (in == nullptr) return 1;
    std::fclose(in);
    return 0;
  }
  return Copy(input, output) ? 0 : 1;
}
