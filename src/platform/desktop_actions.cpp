#include "platform/desktop_actions.h"

#include "platform/system.h"

namespace tarnu::platform {

std::shared_ptr<DesktopActions> hostDesktopActions() {
#ifdef __APPLE__
  static const auto instance = darwinDesktopActions();
#else
  static const auto instance = linuxDesktopActions(hostSystem()->userName());
#endif
  return instance;
}

std::string shellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::optional<core::Error> commandError(const core::ProcessResult& result) {
  if (result.error) return result.error;
  if (result.exitStatus == -1) return core::Error{"killed by a signal"};
  if (result.exitStatus != 0) {
    return core::Error{"exit status " + std::to_string(result.exitStatus)};
  }
  return std::nullopt;
}

}  // namespace tarnu::platform
