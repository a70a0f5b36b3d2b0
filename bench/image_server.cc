// A stand-in service for load-testing GET /image/:id/:type before the route
// meets the task manager: the real listener, router and image route, with
// one task (id 1) whose thumbnail is already made and whose original and
// compressed files are given on the command line.
//
//   image_server PORT THUMBNAIL ORIGINAL [COMPRESSED]
//
// Writes the request log and the image info lines to standard output, as
// the service does. Runs until killed.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/log.h"
#include "web/grpc_service.h"
#include "web/grpc_web.h"
#include "web/image_route.h"
#include "web/router.h"
#include "web/routes.h"
#include "web/server.h"

namespace {

class CachedTask : public web::PreviewSource {
 public:
  CachedTask(std::string thumbnail, std::string original,
             std::string compressed)
      : thumbnail_(std::move(thumbnail)),
        original_(std::move(original)),
        compressed_(std::move(compressed)) {}
  base::Result<std::string> ThumbnailImagePath() override { return thumbnail_; }
  std::string OriginalImagePath() override { return original_; }
  std::string CompressedImagePath() override { return compressed_; }

 private:
  const std::string thumbnail_, original_, compressed_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s PORT THUMBNAIL ORIGINAL [COMPRESSED]\n",
                 argv[0]);
    return 2;
  }
  base::log::SetLevel(base::log::Level::kInfo);
  auto task =
      std::make_shared<CachedTask>(argv[2], argv[3], argc > 4 ? argv[4] : "");
  web::GrpcService service;
  web::GrpcWebBridge bridge(service);
  web::Router router(/*verbose=*/false);
  web::AddRoutes(router, [task](uint64_t id) {
    return id == 1 ? std::shared_ptr<web::PreviewSource>(task) : nullptr;
  });
  web::Server server(bridge, router);
  if (auto error = server.Listen("127.0.0.1", std::atoll(argv[1]))) {
    std::fprintf(stderr, "%s\n", error->text().c_str());
    return 1;
  }
  const base::Error error = server.Serve();
  std::fprintf(stderr, "%s\n", error.text().c_str());
  return 1;
}
