#include "web/failure_report.h"

#include "platform/diagnostics.h"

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
  for (const std::string& frame : platform::StackTrace()) {
    report += "  ";
    report += frame;
    report += '\n';
  }
  report += '\n';
  // One write keeps reports of different threads apart.
  platform::WriteToStandardError(report);
}

}  // namespace web
