#include "web/image_route.h"

#include <stdexcept>

#include "base/log.h"
#include "web/assets.h"
#include "web/log_text.h"
#include "web/static_file.h"

namespace web {
namespace {

// Status 404 with an empty body; `text` shows in the request log line.
void Refuse(RouteContext& ctx, std::string text) {
  HttpResponse& response = ctx.response();
  response.result(http::status::not_found);
  response.body().clear();
  ctx.AddError(std::move(text));
}

}  // namespace

std::optional<uint64_t> ParseImageId(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t id = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (id > (UINT64_MAX - digit) / 10) return std::nullopt;
    id = id * 10 + digit;
  }
  return id;
}

void Image(RouteContext& ctx, const ImageLookup& lookup) {
  HttpResponse& response = ctx.response();
  // Every answer, found or not, is checked again before each use: a file
  // replaced under the same id (or an id reused by a later run) must never
  // be shown from a cache.
  response.set(http::field::cache_control, "no-cache");
  const std::string_view type = ctx.Param("type");
  const std::optional<uint64_t> id = ParseImageId(ctx.Param("id"));
  if (!id) return Refuse(ctx, "image not found");
  base::log::Info("image: " + LogText(type) + " " + std::to_string(*id));

  const std::shared_ptr<PreviewSource> source = lookup ? lookup(*id) : nullptr;
  if (!source) return Refuse(ctx, "image not found");

  if (type == "thumbnail") {
    const base::Result<std::string> path = source->ThumbnailImagePath();
    if (path) return ServeFile(ctx.request(), *path, ctx.response());
    base::log::Warn("thumbnail " + source->OriginalImagePath() + " " +
                    path.error().text());
    base::Result<std::string> placeholder = FSByte(false, kNoThumbnailAsset);
    if (!placeholder) {
      // The router's failure guard answers 500.
      throw std::runtime_error("placeholder: " + placeholder.error().text());
    }
    response.result(http::status::ok);
    response.set(http::field::content_type, "image/png");
    response.body() = std::move(*placeholder);
  } else if (type == "compressed") {
    const std::string path = source->CompressedImagePath();
    if (path.empty()) return Refuse(ctx, "image not compressed");
    ServeFile(ctx.request(), path, ctx.response());
  } else if (type == "original") {
    const std::string path = source->OriginalImagePath();
    // A compressed task that has lost its backup has no original to show;
    // never serve another file in its place.
    if (path.empty()) return Refuse(ctx, "original image not available");
    ServeFile(ctx.request(), path, ctx.response());
  } else {
    Refuse(ctx, "unknown image type");
  }
}

void AddImageRoute(Router& router, ImageLookup lookup) {
  router.Get(
      "/image/:id/:type",
      [lookup = std::move(lookup)](RouteContext& ctx) { Image(ctx, lookup); });
}

}  // namespace web
