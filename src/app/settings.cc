#include "app/settings.h"

namespace app {

Settings& MutableSettings() {
  static Settings settings;
  return settings;
}

}  // namespace app
