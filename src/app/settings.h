// Process-wide settings. Written once during start-up, before the listener
// runs; read-only afterwards, so readers take no lock. Only main reads them:
// it hands BinDir to the codec runner and the thumbnail library, and CacheDir
// to the task manager as its task::CacheStore, as arguments.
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
