// Placeholder until the target-size search lands: every search fails.
#include "task/target_size.h"

namespace task {
namespace {

SearchResult NotBuilt() {
  return SearchResult{"", base::Error("target size search not built")};
}

}  // namespace

SearchResult CompressJPEG(const std::string&, const std::string&, int64_t,
                          double, const std::optional<CompressOption>&) {
  return NotBuilt();
}
SearchResult CompressPNG(const std::string&, const std::string&, int64_t,
                         double, const std::optional<CompressOption>&) {
  return NotBuilt();
}
SearchResult CompressGif(const std::string&, const std::string&, int64_t,
                         double, const std::optional<CompressOption>&) {
  return NotBuilt();
}

}  // namespace task
