#include "agentcore/permissions.h"

namespace tarnu::agentcore {

std::optional<core::Error> preparePermissions(platform::Bridge& bridge, bool screen, bool control) {
  if (screen && bridge.trnScreenAccess(1) == 0) return core::Error{kScreenPermissionError};
  if (control && bridge.trnAXTrusted(1) == 0) return core::Error{kControlPermissionError};
  return std::nullopt;
}

Permissions PermissionStatus(platform::Bridge& bridge) {
  Permissions p;
  p.screen = bridge.trnScreenAccess(0) != 0;
  p.control = bridge.trnAXTrusted(0) != 0;
  return p;
}

void RequestPermission(platform::Bridge& bridge, const std::string& kind) {
  if (kind == "control") {
    bridge.trnAXTrusted(1);
  } else {
    bridge.trnScreenAccess(1);
  }
}

}  // namespace tarnu::agentcore
