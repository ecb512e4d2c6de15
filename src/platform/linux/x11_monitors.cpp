#include "platform/linux/x11_monitors.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>

namespace tarnu::platform::x11 {
namespace {

std::vector<DisplayRect> randrMonitors(Display* display, bool active) {
  int count = 0;
  XRRMonitorInfo* infos = XRRGetMonitors(display, DefaultRootWindow(display), active, &count);
  std::vector<DisplayRect> monitors;
  if (infos == nullptr) return monitors;
  auto primary = std::find_if(infos, infos + count, [](const auto& m) { return m.primary; });
  auto add = [&](const XRRMonitorInfo& m) {
    monitors.push_back({static_cast<DisplayID>(m.name), m.x, m.y, m.width, m.height});
  };
  if (primary != infos + count) add(*primary);
  for (int i = 0; i < count; ++i) {
    if (infos + i != primary) add(infos[i]);
  }
  XRRFreeMonitors(infos);
  return monitors;
}

}  // namespace

std::vector<DisplayRect> listMonitors(Display* display) {
  std::vector<DisplayRect> monitors;
  int event = 0, error = 0, major = 0, minor = 0;
  if (XRRQueryExtension(display, &event, &error) && XRRQueryVersion(display, &major, &minor) &&
      (major > 1 || minor >= 5)) {
    monitors = randrMonitors(display, true);
    if (monitors.empty()) monitors = randrMonitors(display, false);
  }
  if (monitors.empty()) {
    int screen = DefaultScreen(display);
    monitors.push_back({static_cast<DisplayID>(RootWindow(display, screen)), 0, 0,
                        DisplayWidth(display, screen), DisplayHeight(display, screen)});
  }
  if (monitors.size() > static_cast<std::size_t>(kMaxDisplays)) monitors.resize(kMaxDisplays);
  return monitors;
}

}  // namespace tarnu::platform::x11
