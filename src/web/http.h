// HTTP message types shared by the listener, the router and the gRPC-Web
// bridge, and the response channel through which handlers answer.
//
// Thread safety: a ResponseChannel belongs to one request; callers serialise
// their use of it.
#ifndef WEB_HTTP_H_
#define WEB_HTTP_H_

#include <boost/beast/http.hpp>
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
  virtual bool EndChunked() = 0;
};

}  // namespace web

#endif  // WEB_HTTP_H_
