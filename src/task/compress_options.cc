/*
 * Writes compression options as one line of text in two styles. Both functions pass a pair of
 * callbacks to one shared walk over the fields; the walk decides which fields are skipped and
 * their order, the callbacks only the punctuation, so the two forms cannot list different fields.
 */
#include "task/compress_options.h"

#include <string_view>

#include "util/quoted.h"

namespace task {
namespace {

// Calls text(name, value) or number(name, value) for every field that is not
// empty or zero, in the schema's order.
template <typename Text, typename Number>
void ForEachSetField(const CompressOptions& o, Text&& text, Number&& number) {
  if (!o.output_dir.empty()) text("output_dir", o.output_dir);
  if (!o.format.empty()) text("format", o.format);
  if (o.targetSize != 0) number("targetSize", o.targetSize);
  if (o.targetWidth != 0) number("targetWidth", o.targetWidth);
  if (o.targetHeight != 0) number("targetHeight", o.targetHeight);
}

}  // namespace

std::string CompactText(const CompressOptions& options) {
  std::string out;
  ForEachSetField(
      options,
      [&](std::string_view name, const std::string& value) {
        out += name;
        out += ':';
        util::AppendQuoted(value, out);
        out += ' ';
      },
      [&](std::string_view name, uint64_t value) {
        out += name;
        out += ':';
        out += std::to_string(value);
        out += ' ';
      });
  // The blank after the last field stays: width 800 and height 600 give "targetWidth:800
  // targetHeight:600 ".
  return out;
}

std::string DebugText(const CompressOptions& options) {
  std::string out;
  auto field = [&](std::string_view name) {
    // Nothing has been written before the first field, so blanks fall only between fields:
    // "targetWidth: 800 targetHeight: 600".
    if (!out.empty()) out += ' ';
    out += name;
    out += ": ";
  };
  ForEachSetField(
      options,
      [&](std::string_view name, const std::string& value) {
        field(name);
        util::AppendQuoted(value, out, /*escape_apostrophe=*/true);
      },
      [&](std::string_view name, uint64_t value) {
        field(name);
        out += std::to_string(value);
      });
  return out;
}

}  // namespace task
