// The plain HTTP routes of the service and their handlers.
//
// Thread safety: handlers may run on many connection threads at once.
#ifndef WEB_ROUTES_H_
#define WEB_ROUTES_H_

#include "web/image_route.h"
#include "web/router.h"

namespace web {

// GET /info: the liveness probe, 200 {"ack":true}.
void Info(RouteContext& ctx);

// Adds every route of the service to `router`; GET /image/:id/:type only
// when `images` is given.
void AddRoutes(Router& router, ImageLookup images = {});

}  // namespace web

#endif  // WEB_ROUTES_H_
