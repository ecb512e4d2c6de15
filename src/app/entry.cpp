#include "app/entry.h"

#include <iostream>
#include <string_view>

#include "agentcore/permissions.h"
#include "agentcore/reboot.h"
#include "app/app.h"
#include "core/memory.h"
#include "host/host.h"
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
  // Built now, while the executable is still the one that was started: an update may replace it.
  const host::Machine& machine = host::machine();
  machine.inputLock->releaseAbandoned();  // devices a killed lock helper left floating
  if (first == "--service") {
    std::cerr << "nur unter Windows\n";
    return 1;
  }
  auto shell = GtkShell::open(windowOptions());
  if (!shell) {
    std::cerr << shell.error().message << "\n";
    return 1;
  }
  auto bridge = machine.bridge;
  auto actions = machine.actions;
  auto system = machine.system;
  auto app = App::create({
      .shell = *shell,
      .newSession = std::move(newSession),
      .system = system,
      .permissionStatus = [bridge] { return agentcore::PermissionStatus(*bridge); },
      .requestPermission =
          [bridge](const std::string& kind) { agentcore::RequestPermission(*bridge, kind); },
      .actions = actions,
      .updater = host::updateClient(),
      .clearAutostart = [actions, system] { agentcore::ClearAutostart(*actions, *system); },
  });
  (*shell)->run({.bindings = bindApp(app),
                 .startup = [app](const core::ContextPtr& ctx) { app->startup(ctx); },
                 .shutdown = [app] { app->shutdown(); }});
  return 0;
}

}  // namespace tarnu::app
