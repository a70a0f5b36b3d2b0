// imgsvc-recover: see recover/recover.h.
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "platform/diagnostics.h"
#include "platform/startup.h"
#include "recover/recover.h"

namespace {

// A stream that hands whole lines to one of the platform's writers, which
// show UTF-8 on a console whatever its code page and give pipes and files
// the bytes unchanged. Lines are kept whole, so no character is cut. A
// failed write (a closed pipe) fails the stream.
class LineWriter : public std::streambuf {
 public:
  explicit LineWriter(bool (*write)(std::string_view)) : write_(write) {}
  ~LineWriter() override { sync(); }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return 0;
    pending_ += traits_type::to_char_type(c);
    if (c == '\n' && !PassLines()) return traits_type::eof();
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    pending_.append(s, static_cast<size_t>(n));
    return PassLines() ? n : 0;
  }
  int sync() override {
    const bool ok = pending_.empty() || write_(pending_);
    pending_.clear();
    return ok ? 0 : -1;
  }

 private:
  bool PassLines() {
    const size_t end = pending_.rfind('\n');
    if (end == std::string::npos) return true;
    const bool ok = write_(std::string_view(pending_).substr(0, end + 1));
    pending_.erase(0, end + 1);
    return ok;
  }

  bool (*write_)(std::string_view);
  std::string pending_;
};

}  // namespace

int main(int argc, char** argv) {
  // Output cut short by a closed pipe shows as a failed write, not a signal;
  // paths arrive in UTF-8 on every platform.
  platform::PrepareProcess();
  std::vector<std::string> args = platform::ProgramArguments(argc, argv);
  const std::string program = args.empty() ? "imgsvc-recover" : args.front();
  if (!args.empty()) args.erase(args.begin());
  LineWriter out_lines(platform::WriteToStandardOutput);
  LineWriter err_lines(platform::WriteToStandardError);
  std::ostream out(&out_lines);
  std::ostream err(&err_lines);
  return recover::Run(program, args, out, err);
}
