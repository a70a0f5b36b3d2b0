// The HTTP router: a table of method + path pattern routes (":name" segments
// capture one path segment), with a request logger and a failure guard
// around every request it handles, found or not.
//
// Unmatched requests get 404 "404 page not found" (never 405); a GET whose
// path differs from a route only by a trailing slash is redirected (301) to
// the route's path.
//
// Thread safety: routes are added before serving starts; Serve may then run
// on many threads at once.
#ifndef WEB_ROUTER_H_
#define WEB_ROUTER_H_

#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/http.h"

namespace web {

// What a route handler sees: the request, its path parameters, and the
// response it fills in (status 200 and an empty body to start with).
class RouteContext {
 public:
  RouteContext(const HttpRequest& request, HttpResponse& response)
      : request_(request), response_(response) {}

  const HttpRequest& request() const { return request_; }
  HttpResponse& response() { return response_; }
  // The value of the ":name" segment, percent-decoded; empty if none.
  std::string_view Param(std::string_view name) const;
  // Attaches an error text that the request log shows.
  void AddError(std::string text) { errors_.push_back(std::move(text)); }
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  friend class Router;
  const HttpRequest& request_;
  HttpResponse& response_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::vector<std::string> errors_;
};

using RouteHandler = std::function<void(RouteContext& ctx)>;

class Router {
 public:
  // A verbose router prints each route to standard output as it is added;
  // a quiet one prints nothing but the request log.
  explicit Router(bool verbose);

  void Handle(http::verb method, std::string_view pattern,
              RouteHandler handler);
  void Get(std::string_view pattern, RouteHandler handler) {
    Handle(http::verb::get, pattern, std::move(handler));
  }

  // Answers one request and writes its log line. `client` is the remote
  // address as text.
  void Serve(const HttpRequest& request, std::string_view client,
             ResponseChannel& out) const;

  // Writes an answer given outside the routes (a request refused before
  // it reached them) with its request-log line.
  void Reply(const http::request_header<>& request, std::string_view client,
             HttpResponse& response, const std::vector<std::string>& errors,
             ResponseChannel& out) const;

  // The answer to `request`, without writing or logging it; `errors` gets
  // the error texts attached while handling it.
  HttpResponse Respond(const HttpRequest& request,
                       std::vector<std::string>* errors) const;

  // Replaces where request-log lines go (default: standard output). Lines
  // end with a line feed.
  void SetLogSinkForTesting(std::function<void(std::string_view)> sink) {
    log_sink_ = std::move(sink);
  }

 private:
  struct Segment {
    bool is_param;
    std::string text;  // literal text, or the parameter's name
  };
  struct Route {
    http::verb method;
    std::string pattern;
    std::vector<Segment> segments;
    RouteHandler handler;
  };

  const Route* Match(http::verb method, std::string_view path,
                     RouteContext* ctx) const;
  void LogRequest(const http::request_header<>& request,
                  std::string_view client, unsigned status,
                  std::chrono::nanoseconds latency,
                  const std::vector<std::string>& errors) const;

  bool verbose_;
  bool colour_;
  std::vector<Route> routes_;
  std::function<void(std::string_view)> log_sink_;
};

// Formats one request-log line (with its line feed). `now` is the local
// time of the request; `colour` adds terminal colours. The client, method
// and path come from the request: each is written through LogText, so
// control characters are escaped and long values cut.
std::string FormatRequestLogLine(std::time_t now, unsigned status,
                                 std::chrono::nanoseconds latency,
                                 std::string_view client,
                                 std::string_view method, std::string_view path,
                                 const std::vector<std::string>& errors,
                                 bool colour);

// A duration as "850ns", "12.5µs", "1.234ms" or "2.5s".
std::string FormatLatency(std::chrono::nanoseconds latency);

}  // namespace web

#endif  // WEB_ROUTER_H_
