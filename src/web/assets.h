// The files compiled into the service. There is one: the placeholder
// picture "/no-thumbnail.png" (src/web/assets/no-thumbnail.png, drawn by
// make_no_thumbnail.py beside it), served when a thumbnail cannot be made.
// The build turns the file into a generated source (cmake/embed_file.cmake).
//
// Thread safety: FSByte may be called from any thread. Each entry is
// decoded at most once; concurrent first callers wait for that decoding and
// then share its result, which is never written again.
#ifndef WEB_ASSETS_H_
#define WEB_ASSETS_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace web {

// The name the image endpoint asks for.
inline constexpr std::string_view kNoThumbnailAsset = "/no-thumbnail.png";

// The bytes of the asset `name` ("/no-thumbnail.png"; the name is
// normalised lexically first, so "//x/../no-thumbnail.png" finds it too).
// With `useLocal` the file is read from its place in the source tree,
// relative to the working directory, instead (for working on the picture).
// An unknown name gives "file does not exist".
base::Result<std::string> FSByte(bool useLocal, std::string_view name);

// How many entry decodings have run in this process.
int AssetDecodingsForTesting();

}  // namespace web

#endif  // WEB_ASSETS_H_
