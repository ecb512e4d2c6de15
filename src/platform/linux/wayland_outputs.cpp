#include "platform/linux/wayland_outputs.h"

#include <wayland-client.h>

#include <cstring>

namespace tarnu::platform::wayland {
namespace {

// wl_output version 2 has geometry and mode, all that is read here.
constexpr std::uint32_t kOutputVersion = 2;

struct Listing {
  std::vector<DisplayRect> outputs;
  std::vector<wl_output*> proxies;
};

void onGeometry(void* data, wl_output*, std::int32_t x, std::int32_t y, std::int32_t, std::int32_t,
                std::int32_t, const char*, const char*, std::int32_t) {
  auto* out = static_cast<DisplayRect*>(data);
  out->x = x;
  out->y = y;
}

void onMode(void* data, wl_output*, std::uint32_t flags, std::int32_t width, std::int32_t height,
            std::int32_t) {
  if ((flags & WL_OUTPUT_MODE_CURRENT) == 0) return;
  auto* out = static_cast<DisplayRect*>(data);
  out->width = width;
  out->height = height;
}

void onDone(void*, wl_output*) {}
void onScale(void*, wl_output*, std::int32_t) {}

const wl_output_listener kOutputListener = {onGeometry, onMode, onDone, onScale};

void onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
              std::uint32_t version) {
  if (std::strcmp(interface, wl_output_interface.name) != 0 || version < kOutputVersion) return;
  auto* listing = static_cast<Listing*>(data);
  auto* proxy = static_cast<wl_output*>(
      wl_registry_bind(registry, name, &wl_output_interface, kOutputVersion));
  listing->proxies.push_back(proxy);
  listing->outputs.push_back(DisplayRect{.id = name});
}

void onGlobalRemove(void*, wl_registry*, std::uint32_t) {}

const wl_registry_listener kRegistryListener = {onGlobal, onGlobalRemove};

}  // namespace

std::vector<DisplayRect> listOutputs() {
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) return {};
  Listing listing;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistryListener, &listing);
  wl_display_roundtrip(display);  // the globals
  for (std::size_t i = 0; i < listing.proxies.size(); ++i) {
    wl_output_add_listener(listing.proxies[i], &kOutputListener, &listing.outputs[i]);
  }
  wl_display_roundtrip(display);  // their geometry and modes
  for (wl_output* proxy : listing.proxies) wl_output_destroy(proxy);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  std::erase_if(listing.outputs,
                [](const DisplayRect& o) { return o.width <= 0 || o.height <= 0; });
  return listing.outputs;
}

}  // namespace tarnu::platform::wayland
