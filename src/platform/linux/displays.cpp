#include "platform/linux/displays.h"

#include <algorithm>

namespace tarnu::platform {

DisplayRect displayOf(const std::vector<DisplayRect>& displays, DisplayID id) {
  auto it = std::find_if(displays.begin(), displays.end(), [&](auto& d) { return d.id == id; });
  return it == displays.end() ? DisplayRect{} : *it;
}

}  // namespace tarnu::platform
