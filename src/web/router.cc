#include "web/router.h"

#include <cstdio>
#include <exception>

#include "base/log.h"
#include "platform/diagnostics.h"
#include "platform/local_time.h"
#include "web/failure_report.h"
#include "web/log_text.h"

namespace web {
namespace {

std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  if (!path.empty() && path[0] == '/') path.remove_prefix(1);
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; a '%' that starts no valid escape stays as it is.
std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = HexValue(text[i + 1]);
      const int lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void NotFound(HttpResponse& response) {
  response.result(http::status::not_found);
  response.set(http::field::content_type, "text/plain");
  response.body() = "404 page not found";
}

std::string PadLeft(std::string_view text, size_t width) {
  std::string out;
  if (text.size() < width) out.assign(width - text.size(), ' ');
  out.append(text);
  return out;
}

std::string PadRight(std::string_view text, size_t width) {
  std::string out(text);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

// Percent-encodes a decoded path for a Location header: every byte but the
// unreserved ones, the sub-delimiters, ':', '@' and '/'.
std::string PathEscape(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kKeep = "-._~!$&'()*+,;=:@/";
  std::string out;
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        (c >= '0' && c <= '9') || kKeep.find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

const char* StatusColour(unsigned status) {
  if (status >= 200 && status < 300) return "\x1b[97;42m";
  if (status >= 300 && status < 400) return "\x1b[90;47m";
  if (status >= 400 && status < 500) return "\x1b[90;43m";
  return "\x1b[97;41m";
}

const char* MethodColour(std::string_view method) {
  if (method == "GET") return "\x1b[97;44m";
  if (method == "POST") return "\x1b[97;46m";
  if (method == "PUT") return "\x1b[90;43m";
  if (method == "DELETE") return "\x1b[97;41m";
  if (method == "PATCH") return "\x1b[97;42m";
  if (method == "HEAD") return "\x1b[97;45m";
  return "\x1b[90;47m";
}

}  // namespace

std::string_view RouteContext::Param(std::string_view name) const {
  for (const auto& [key, value] : params_) {
    if (key == name) return value;
  }
  return {};
}

std::string FormatLatency(std::chrono::nanoseconds latency) {
  const long long ns = latency.count();
  char buf[48];
  auto trimmed = [&buf](long long whole, long long frac, int digits,
                        const char* unit) {
    int n = std::snprintf(buf, sizeof buf, "%lld.%0*lld", whole, digits, frac);
    while (n > 0 && buf[n - 1] == '0') buf[--n] = '\0';
    if (n > 0 && buf[n - 1] == '.') buf[--n] = '\0';
    return std::string(buf) + unit;
  };
  if (ns < 1000) return std::to_string(ns) + "ns";
  if (ns < 1000000) return trimmed(ns / 1000, ns % 1000, 3, "µs");
  if (ns < 1000000000) return trimmed(ns / 1000000, ns % 1000000, 6, "ms");
  return trimmed(ns / 1000000000, ns % 1000000000, 9, "s");
}

std::string FormatRequestLogLine(std::time_t now, unsigned status,
                                 std::chrono::nanoseconds latency,
                                 std::string_view client,
                                 std::string_view method, std::string_view path,
                                 const std::vector<std::string>& errors,
                                 bool colour) {
  std::tm local{};
  platform::LocalTime(now, &local);
  char when[32];
  std::strftime(when, sizeof when, "%Y/%m/%d - %H:%M:%S", &local);
  const char* reset = colour ? "\x1b[0m" : "";
  // Built piece by piece: the method and the client address have no upper
  // bound on their length.
  std::string line = "[WEB] ";
  line += when;
  line += " |";
  if (colour) line += StatusColour(status);
  char status_text[16];
  std::snprintf(status_text, sizeof status_text, " %3u ", status);
  line += status_text;
  line += reset;
  line += "| ";
  line += PadLeft(FormatLatency(latency), 13);
  line += " | ";
  line += PadLeft(LogText(client), 15);
  line += " |";
  if (colour) line += MethodColour(method);
  line += ' ';
  line += PadRight(LogText(method), 7);
  line += ' ';
  line += reset;
  line += ' ';
  line += '"';
  line += LogText(path);
  line += '"';
  for (const std::string& error : errors) {
    line += " | error: ";
    line += error;
  }
  line += '\n';
  return line;
}

Router::Router(bool verbose)
    : verbose_(verbose), colour_(platform::StandardOutputIsTerminal()) {}

void Router::Handle(http::verb method, std::string_view pattern,
                    RouteHandler handler) {
  Route route{method, std::string(pattern), {}, std::move(handler)};
  for (std::string_view part : SplitPath(pattern)) {
    if (!part.empty() && part[0] == ':') {
      route.segments.push_back({true, std::string(part.substr(1))});
    } else {
      route.segments.push_back({false, std::string(part)});
    }
  }
  if (verbose_) {
    // "[WEB-debug] " METHOD (6 columns) " " PATTERN (25 columns)
    // " --> route " N, the columns padded on the right with blanks.
    auto padded = [](std::string s, size_t width) {
      if (s.size() < width) s.append(width - s.size(), ' ');
      return s;
    };
    base::log::PrintDiagnostic("[WEB-debug] " +
                               padded(std::string(http::to_string(method)), 6) +
                               " " + padded(route.pattern, 25) + " --> route " +
                               std::to_string(routes_.size() + 1) + "\n");
  }
  routes_.push_back(std::move(route));
}

const Router::Route* Router::Match(http::verb method, std::string_view path,
                                   RouteContext* ctx) const {
  const std::vector<std::string_view> parts = SplitPath(path);
  for (const Route& route : routes_) {
    if (route.method != method || route.segments.size() != parts.size()) {
      continue;
    }
    bool ok = true;
    for (size_t i = 0; i < parts.size() && ok; ++i) {
      const Segment& seg = route.segments[i];
      ok = seg.is_param ? !parts[i].empty() : parts[i] == seg.text;
    }
    if (!ok) continue;
    if (ctx != nullptr) {
      ctx->params_.clear();
      for (size_t i = 0; i < parts.size(); ++i) {
        if (route.segments[i].is_param) {
          ctx->params_.emplace_back(route.segments[i].text,
                                    std::string(parts[i]));
        }
      }
    }
    return &route;
  }
  return nullptr;
}

HttpResponse Router::Respond(const HttpRequest& request,
                             std::vector<std::string>* errors) const {
  HttpResponse response{http::status::ok, request.version()};
  RouteContext ctx(request, response);
  // An absolute-form target ("http://127.0.0.1:8080/info") is routed by
  // its path.
  const std::string origin_form = OriginFormTarget(request.target());
  const std::string_view target = origin_form;
  const size_t query = target.find('?');
  const std::string_view raw_path = target.substr(0, query);
  const std::string path = PercentDecode(raw_path);

  const Route* route = Match(request.method(), path, &ctx);
  if (route != nullptr) {
    try {
      route->handler(ctx);
    } catch (...) {
      const std::exception_ptr failure = std::current_exception();
      ReportFailure(LogText(request.method_string()) + " " + LogText(path),
                    failure);
      ctx.AddError(DescribeFailure(failure));
      response =
          HttpResponse{http::status::internal_server_error, request.version()};
    }
  } else if (request.method() == http::verb::get && path.size() > 1 &&
             path.back() == '/' &&
             Match(request.method(),
                   std::string_view(path).substr(0, path.size() - 1),
                   nullptr) != nullptr) {
    // From the matched path: cutting the raw path would split an escape
    // ("/info%2F").
    std::string location =
        PathEscape(std::string_view(path).substr(0, path.size() - 1));
    if (query != std::string_view::npos) location += target.substr(query);
    response.result(http::status::moved_permanently);
    response.set(http::field::location, location);
    response.set(http::field::content_type, "text/html; charset=utf-8");
    response.body() =
        "<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n";
  } else {
    NotFound(response);
  }
  if (errors != nullptr) *errors = ctx.errors();
  return response;
}

void Router::Serve(const HttpRequest& request, std::string_view client,
                   ResponseChannel& out) const {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> errors;
  HttpResponse response = Respond(request, &errors);
  const auto latency = std::chrono::steady_clock::now() - start;
  LogRequest(request, client, response.result_int(),
             std::chrono::duration_cast<std::chrono::nanoseconds>(latency),
             errors);
  out.WriteResponse(response);
}

void Router::Reply(const http::request_header<>& request,
                   std::string_view client, HttpResponse& response,
                   const std::vector<std::string>& errors,
                   ResponseChannel& out) const {
  LogRequest(request, client, response.result_int(),
             std::chrono::nanoseconds(0), errors);
  out.WriteResponse(response);
}

void Router::LogRequest(const http::request_header<>& request,
                        std::string_view client, unsigned status,
                        std::chrono::nanoseconds latency,
                        const std::vector<std::string>& errors) const {
  const std::string line = FormatRequestLogLine(
      std::time(nullptr), status, latency, client, request.method_string(),
      request.target(), errors, colour_ && !log_sink_);
  if (log_sink_) {
    log_sink_(line);
    return;
  }
  // One write per line, past stdio and its lock: lines stay whole.
  base::log::PrintDiagnostic(line);
}

}  // namespace web
