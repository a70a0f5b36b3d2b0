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

void Dispatch(HttpRequest& request, std::string_view client,
              const GrpcWebBridge& bridge, const Router& router,
              CallContext& ctx, ResponseChannel& out) {
  if (IsGrpcWebRequest(request)) {
    bridge.Serve(request, CorsFields(), ctx, out);
  } else {
    router.Serve(request, client, out);
  }
}

}  // namespace web
