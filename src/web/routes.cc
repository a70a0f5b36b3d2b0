#include "web/routes.h"

namespace web {

void Info(RouteContext& ctx) {
  HttpResponse& response = ctx.response();
  response.result(http::status::ok);
  response.set(http::field::content_type, "application/json; charset=utf-8");
  response.body() = R"({"ack":true})";
}

void AddRoutes(Router& router, ImageLookup images) {
  router.Get("/info", Info);
  if (images) AddImageRoute(router, std::move(images));
}

}  // namespace web
