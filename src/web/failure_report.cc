#include "web/failure_report.h"

#include <execinfo.h>
#include <unistd.h>

#include <cstdlib>

namespace web {

std::string DescribeFailure(std::exception_ptr failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown failure";
}

void ReportFailure(std::string_view where, std::exception_ptr failure) {
  std::string report = "[WEB] recovered from a failure in ";
  report.append(where);
  report += ": ";
  report += DescribeFailure(failure);
  report += "\nstack at recovery:\n";
  void* frames[64];
  const int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    report += "  ";
    report += symbols != nullptr ? symbols[i] : "?";
    report += '\n';
  }
  std::free(symbols);
  report += '\n';
  // One write keeps reports of different threads apart.
  const char* p = report.data();
  size_t left = report.size();
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, p, left);
    if (written <= 0) break;
    p += written;
    left -= static_cast<size_t>(written);
  }
}

}  // namespace web
