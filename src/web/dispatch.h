// Where one request goes: the loopback guard first, then the gRPC-Web
// bridge or the router.
//
// Thread safety: every function may run on many threads at once.
#ifndef WEB_DISPATCH_H_
#define WEB_DISPATCH_H_

#include <string_view>

#include "web/grpc_service.h"
#include "web/grpc_web.h"
#include "web/http.h"
#include "web/router.h"

namespace web {

// The two cross-origin fields every bridged answer carries:
// "Access-Control-Allow-Origin: *" and "Access-Control-Allow-Headers: *".
const http::fields& CorsFields();

// Routes one request: first the loopback guard (RefuseHost unless
// HasLoopbackHost), then to the bridge (with CorsFields) when
// IsGrpcWebRequest, else to the router. The bridge may free the request's
// body (see GrpcWebBridge::Serve).
void Dispatch(HttpRequest& request, std::string_view client,
              const GrpcWebBridge& bridge, const Router& router,
              CallContext& ctx, ResponseChannel& out);

// The answer to a request whose Host names no loopback host: 403 with a
// short text, logged by the router. The connection closes after it.
void RefuseHost(const http::request_header<>& request, std::string_view client,
                const Router& router, ResponseChannel& out);

}  // namespace web

#endif  // WEB_DISPATCH_H_
