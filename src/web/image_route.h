// GET /image/:id/:type: the previews of a managed image.
//
//   :id    a task id: decimal digits only, fitting unsigned 64 bits
//   :type  "thumbnail", "compressed" or "original", compared exactly
//
// Files are sent as static-file answers (static_file.h). A thumbnail that
// cannot be made is answered with the compiled-in placeholder PNG and a
// warning line; nothing is remembered, so the next request tries again.
// The error answers are 404 with an empty body; their texts ("image not
// found", "image not compressed", "unknown image type") go to the request
// log line only.
//
// Every answer carries "Cache-Control: no-cache" (a cache revalidates
// each use, by the file's entity tag). The front-end's page is loaded from
// file:// or another local origin, so to the browser every picture is a
// cross-site load: the answers carry no Cross-Origin-Resource-Policy and
// "Sec-Fetch-Site" is not looked at. Drive-by pages are kept away by the
// listener's Host check (DNS rebinding) and by browsers asking before a
// public page may reach the loopback address.
//
// The route sees tasks only through PreviewSource, so the web layer does
// not depend on the task manager.
//
// Thread safety: the handler runs on many connection threads at once; the
// lookup and the sources it returns must allow that.
#ifndef WEB_IMAGE_ROUTE_H_
#define WEB_IMAGE_ROUTE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "web/router.h"

namespace web {

// The picture files of one task.
class PreviewSource {
 public:
  virtual ~PreviewSource() = default;
  // The thumbnail file, made on first use (may wait for a running
  // compression of the task); an error when it cannot be made.
  virtual base::Result<std::string> ThumbnailImagePath() = 0;
  // The image before compression; "" when there is none to show.
  virtual std::string OriginalImagePath() = 0;
  // The compression result; "" when the task is not compressed.
  virtual std::string CompressedImagePath() = 0;
};

// The task with this id, or null when there is none.
using ImageLookup = std::function<std::shared_ptr<PreviewSource>(uint64_t id)>;

// The id rule: digits only (no sign, prefix, blank or point), at most
// 2^64 - 1; leading zeros are allowed.
std::optional<uint64_t> ParseImageId(std::string_view text);

// The handler of GET /image/:id/:type.
void Image(RouteContext& ctx, const ImageLookup& lookup);

// Registers GET /image/:id/:type on `router`.
void AddImageRoute(Router& router, ImageLookup lookup);

}  // namespace web

#endif  // WEB_IMAGE_ROUTE_H_
