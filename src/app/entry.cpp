#include "app/entry.h"

#include <iostream>
#include <string_view>

#include "agentcore/permissions.h"
#include "agentcore/reboot.h"
#include "app/app.h"
#include "core/memory.h"
#include "platform/bridge.h"
#include "platform/desktop_actions.h"
#include "platform/input_lock.h"
#include "platform/system.h"
#include "version/version.h"

namespace tarnu::app {

WindowOptions windowOptions() {
  return {.title = "Tarnu Fernwartung",
          .width = kFullWidth,
          .height = kFullHeight,
          .minWidth = 320,
          .minHeight = 140,
          .aboutComment = "Sicherer Fernsupport von Tarnu.",
          .version = version::kVersion,
          .assets = &ui::findAsset,
          .startPath = "/index.html"};
}

int processEntry(int argc, char** argv, agentcore::SessionFactory newSession) {
  std::string_view first = argc > 1 ? argv[1] : "";
  if (first == "--helper") return 0;
  core::keepLargeBuffers();
  platform::keepOutOfCoreDumps();
  // Read now, while the executable is still the one that was started: an update may replace it.
  auto system = platform::hostSystem();
  platform::hostInputLock()->releaseAbandoned();  // devices a killed lock helper left floating
  if (first == "--service") {
    std::cerr << "nur unter Windows\n";
    return 1;
  }
  auto shell = GtkShell::open(windowOptions());
  if (!shell) {
    std::cerr << shell.error().message << "\n";
    return 1;
  }
  auto bridge = platform::hostBridge();
  auto app = App::create({
      .shell = *shell,
      .newSession = std::move(newSession),
      .system = system,
      .permissionStatus = [bridge] { return agentcore::PermissionStatus(*bridge); },
      .requestPermission =
          [bridge](const std::string& kind) { agentcore::RequestPermission(*bridge, kind); },
      .actions = platform::hostDesktopActions(),
      .updater = update::hostClient(),
      .clearAutostart = [] { agentcore::ClearAutostart(); },
  });
  (*shell)->run({.bindings = bindApp(app),
                 .startup = [app](const core::ContextPtr& ctx) { app->startup(ctx); },
                 .shutdown = [app] { app->shutdown(); }});
  return 0;
}

}  // namespace tarnu::app
