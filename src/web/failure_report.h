// Report of a handler that failed unexpectedly (threw), written to standard
// error with what is known of the failure and the current call stack.
//
// Thread safety: may be called from any thread; each report is written with
// one write call.
#ifndef WEB_FAILURE_REPORT_H_
#define WEB_FAILURE_REPORT_H_

#include <exception>
#include <string>
#include <string_view>

namespace web {

// The text of a caught failure: what() for standard exceptions, a fixed text
// otherwise.
std::string DescribeFailure(std::exception_ptr failure);

// Writes "<where>: <failure>" and the stack of the calling thread to stderr.
void ReportFailure(std::string_view where, std::exception_ptr failure);

}  // namespace web

#endif  // WEB_FAILURE_REPORT_H_
