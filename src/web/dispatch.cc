#include "web/dispatch.h"

namespace web {

const http::fields& CorsFields() {
  static const http::fields* fields = [] {
    auto* f = new http::fields;
    f->set(http::field::access_control_allow_origin, "*");
    f->set(http::field::access_control_allow_headers, "*");
    return f;
  }();
  return *fields;
}

void RefuseHost(const http::request_header<>& request, std::string_view client,
                const Router& router, ResponseChannel& out) {
  HttpResponse response{http::status::forbidden, request.version()};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = "403 Forbidden: not a loopback host name";
  router.Reply(request, client, response, {"host not allowed"}, out);
}

void Dispatch(HttpRequest& request, std::string_view client,
              const GrpcWebBridge& bridge, const Router& router,
              CallContext& ctx, ResponseChannel& out) {
  if (!HasLoopbackHost(request)) {
    RefuseHost(request, client, router, out);
  } else if (IsGrpcWebRequest(request)) {
    bridge.Serve(request, CorsFields(), ctx, out);
  } else {
    router.Serve(request, client, out);
  }
}

}  // namespace web
