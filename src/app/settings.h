// Process-wide settings. Written once during start-up, before the listener
// runs; read-only afterwards, so readers take no lock. main hands BinDir to
// the codec runner and the thumbnail library as arguments; the cache store
// reads CacheDir (task/cache_store.h).
#ifndef APP_SETTINGS_H_
#define APP_SETTINGS_H_

#include <string>

namespace app {

struct Settings {
  bool Debug = false;
  std::string BinDir;    // folder of the codec programs
  std::string CacheDir;  // backups and thumbnails
};

// The one settings record of the process.
Settings& MutableSettings();
inline const Settings& GetSettings() { return MutableSettings(); }

}  // namespace app

#endif  // APP_SETTINGS_H_
