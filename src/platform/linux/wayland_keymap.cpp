#include "platform/linux/wayland_keymap.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cstring>
#include <string>

namespace tarnu::platform::wayland {
namespace {

// wl_seat version 1 has the capabilities and get_keyboard, all that is used here.
constexpr std::uint32_t kSeatVersion = 1;
// Levels one to three: the key alone, with Shift, with AltGr.
constexpr xkb_level_index_t kTypedLevels = 3;

struct Listening {
  wl_seat* seat = nullptr;
  std::uint32_t capabilities = 0;
  std::string keymap;  // the XKB text of the keyboard
};

void onCapabilities(void* data, wl_seat*, std::uint32_t capabilities) {
  static_cast<Listening*>(data)->capabilities = capabilities;
}
void onSeatName(void*, wl_seat*, const char*) {}
const wl_seat_listener kSeatListener = {onCapabilities, onSeatName};

void onKeymap(void* data, wl_keyboard*, std::uint32_t format, std::int32_t fd, std::uint32_t size) {
  if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0) {
    void* text = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (text != MAP_FAILED) {
      // The text ends with a NUL that the size counts.
      static_cast<Listening*>(data)->keymap.assign(static_cast<const char*>(text),
                                                   ::strnlen(static_cast<const char*>(text), size));
      ::munmap(text, size);
    }
  }
  ::close(fd);
}
void onEnter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
void onLeave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
void onKey(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void onModifiers(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                 std::uint32_t) {}
void onRepeatInfo(void*, wl_keyboard*, std::int32_t, std::int32_t) {}
const wl_keyboard_listener kKeyboardListener = {onKeymap, onEnter,     onLeave,
                                                onKey,    onModifiers, onRepeatInfo};

void onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
              std::uint32_t) {
  auto* l = static_cast<Listening*>(data);
  if (l->seat != nullptr || std::strcmp(interface, wl_seat_interface.name) != 0) return;
  l->seat =
      static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, kSeatVersion));
  wl_seat_add_listener(l->seat, &kSeatListener, l);
}
void onGlobalRemove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistryListener = {onGlobal, onGlobalRemove};

// The XKB text of the first seat's keyboard; empty when there is no keyboard.
std::string keymapText() {
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) return {};
  Listening l;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistryListener, &l);
  wl_display_roundtrip(display);  // the seat
  wl_display_roundtrip(display);  // its capabilities
  if (l.seat != nullptr && (l.capabilities & WL_SEAT_CAPABILITY_KEYBOARD) != 0) {
    wl_keyboard* keyboard = wl_seat_get_keyboard(l.seat);
    wl_keyboard_add_listener(keyboard, &kKeyboardListener, &l);
    wl_display_roundtrip(display);  // its keymap
    wl_keyboard_destroy(keyboard);
  }
  if (l.seat != nullptr) wl_seat_destroy(l.seat);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  return l.keymap;
}

}  // namespace

struct Keymap::Impl {
  xkb_context* context = nullptr;
  xkb_keymap* keymap = nullptr;
  ~Impl() {
    if (keymap != nullptr) xkb_keymap_unref(keymap);
    if (context != nullptr) xkb_context_unref(context);
  }
};

Keymap::Keymap(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Keymap::~Keymap() = default;

std::unique_ptr<Keymap> Keymap::load() {
  const std::string text = keymapText();
  if (text.empty()) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->context = xkb_context_new(XKB_CONTEXT_NO_DEFAULT_INCLUDES);
  if (impl->context == nullptr) return nullptr;
  impl->keymap = xkb_keymap_new_from_string(impl->context, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                            XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (impl->keymap == nullptr) return nullptr;
  return std::unique_ptr<Keymap>(new Keymap(std::move(impl)));
}

bool Keymap::types(std::uint32_t keysym) const {
  xkb_keymap* km = impl_->keymap;
  for (xkb_keycode_t key = xkb_keymap_min_keycode(km); key <= xkb_keymap_max_keycode(km); ++key) {
    const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(km, key, 0);
    for (xkb_level_index_t level = 0; level < levels && level < kTypedLevels; ++level) {
      const xkb_keysym_t* syms = nullptr;
      const int n = xkb_keymap_key_get_syms_by_level(km, key, 0, level, &syms);
      for (int i = 0; i < n; ++i) {
        if (syms[i] == keysym) return true;
      }
    }
  }
  return false;
}

}  // namespace tarnu::platform::wayland
