// HTTP message types shared by the listener, the router and the gRPC-Web
// bridge, the response channel through which handlers answer, and the
// helpers that read a request's target and Host header.
//
// Thread safety: a ResponseChannel belongs to one request; callers serialise
// their use of it.
#ifndef WEB_HTTP_H_
#define WEB_HTTP_H_

#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "web/response_body.h"

namespace web {

namespace http = boost::beast::http;

using HttpRequest = http::request<http::string_body>;
// Text, or a file streamed from disk (see response_body.h).
using HttpResponse = http::response<ResponseBody>;
using HttpResponseHead = http::response<http::empty_body>;

// Where a handler writes its answer. Either one WriteResponse call, or
// StartChunked, any number of WriteChunk calls and EndChunked. Each call
// returns false once the client can no longer be reached; later calls fail
// too.
class ResponseChannel {
 public:
  virtual ~ResponseChannel() = default;
  // A complete response; the channel sets Content-Length and keep-alive.
  virtual bool WriteResponse(HttpResponse& response) = 0;
  // Sends the head at once; the body follows in chunks, each flushed as it
  // is written.
  virtual bool StartChunked(HttpResponseHead& head) = 0;
  virtual bool WriteChunk(std::string_view data) = 0;
  // One chunk of head followed by data, as WriteChunk of the two joined.
  // This default joins them in a copy; a channel that can write both parts
  // as they lie spares a large message that copy.
  virtual bool WriteChunkParts(std::string_view head, std::string_view data) {
    std::string joined;
    joined.reserve(head.size() + data.size());
    joined.append(head).append(data);
    return WriteChunk(joined);
  }
  virtual bool EndChunked() = 0;
};

// Sets Content-Length from the body, as the library's prepare_payload
// does, except on an answer that has no content by its status (1xx, 204,
// 304): there a Content-Length would claim a length the content does not
// have (a 304's would have to be the full file's).
inline void PreparePayload(HttpResponse& response) {
  response.prepare_payload();
  const unsigned status = response.result_int();
  if (status < 200 || status == 204 || status == 304) {
    response.erase(http::field::content_length);
  }
}

// The authority of an absolute-form target ("http://host:port/path" gives
// "host:port"); nullopt for any other form ("/path", "*").
inline std::optional<std::string_view> TargetAuthority(
    std::string_view target) {
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), then "://".
  const size_t colon = target.find("://");
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  for (size_t i = 0; i < colon; ++i) {
    const char c = target[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other =
        (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!alpha && (i == 0 || !other)) return std::nullopt;
  }
  const std::string_view rest = target.substr(colon + 3);
  return rest.substr(0, rest.find_first_of("/?"));
}

// The target in origin form: an absolute-form target loses its scheme and
// authority ("http://h:1/info?x" gives "/info?x", "http://h:1" gives "/");
// other forms stay as they are.
inline std::string OriginFormTarget(std::string_view target) {
  const auto authority = TargetAuthority(target);
  if (!authority) return std::string(target);
  const std::string_view rest =
      target.substr(authority->data() + authority->size() - target.data());
  if (rest.empty() || rest[0] != '/') return "/" + std::string(rest);
  return std::string(rest);
}

// True when `authority` ("host" or "host:port") names this machine by one
// of the loopback names "127.0.0.1", "localhost" (any letter case) or
// "[::1]"; the port, if present, is decimal digits.
inline bool IsLoopbackAuthority(std::string_view authority) {
  const size_t colon = authority.starts_with('[')
                           ? authority.find(':', authority.find(']'))
                           : authority.find(':');
  const std::string_view host = authority.substr(0, colon);
  if (colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    if (port.empty()) return false;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
    }
  }
  return host == "127.0.0.1" || host == "[::1]" ||
         boost::beast::iequals(host, "localhost");
}

// The guard against DNS rebinding: a page served under a hostile name that
// resolves to 127.0.0.1 reaches the listener with that name in its Host
// header. True when every Host header (there may be none) and the authority
// of an absolute-form target name the loopback host.
inline bool HasLoopbackHost(const http::request_header<>& request) {
  // Every field is looked at: a second Host field need not follow the
  // first.
  for (const auto& field : request) {
    if (field.name() == http::field::host &&
        !IsLoopbackAuthority(field.value())) {
      return false;
    }
  }
  const auto authority = TargetAuthority(request.target());
  return !authority || IsLoopbackAuthority(*authority);
}

}  // namespace web

#endif  // WEB_HTTP_H_
