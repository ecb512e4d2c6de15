#pragma once

#include <cstdint>
#include <memory>

namespace tarnu::platform::wayland {

// The compositor's keyboard layout, as its clients get it: which keysyms a key of the layout
// types. The compositor drops a keysym of the portal that no key types, without an error.
class Keymap {
 public:
  struct Impl;

  // The keymap of the first seat's keyboard at $WAYLAND_DISPLAY; null when there is none yet
  // (a headless seat has a keyboard only once a key has been sent).
  static std::unique_ptr<Keymap> load();
  ~Keymap();
  Keymap(const Keymap&) = delete;
  Keymap& operator=(const Keymap&) = delete;

  // True when a key of the first layout types `keysym` alone, with Shift or with AltGr; the
  // compositor types level-four keysyms wrongly, so they do not count.
  bool types(std::uint32_t keysym) const;

 private:
  explicit Keymap(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnu::platform::wayland
