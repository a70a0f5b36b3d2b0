// Where one request goes: the gRPC-Web bridge or the router. The
// connection has checked its head (the loopback guard among the rest) by
// then.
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

// Routes one request whose head has passed the connection's checks
// (HasLoopbackHost among them): to the bridge (with CorsFields) when
// IsGrpcWebRequest, else to the router. The bridge may free the request's
// body (see GrpcWebBridge::Serve).
void Dispatch(HttpRequest& request, std::string_view client,
              const GrpcWebBridge& bridge, const Router& router,
              CallContext& ctx, ResponseChannel& out);

}  // namespace web

#endif  // WEB_DISPATCH_H_
