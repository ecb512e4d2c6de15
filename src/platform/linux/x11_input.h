#pragma once

#include <memory>
#include <string>

#include "platform/bridge.h"

namespace tarnu::platform::x11 {

// Synthetic input through XTest on an own connection. Characters that the keyboard layout lacks
// are typed through a spare keycode that carries the character's keysym for a moment and is
// emptied again afterwards. Safe to call from several threads.
class InputInjector {
 public:
  explicit InputInjector(std::string displayName);
  // Empties every keycode it filled.
  ~InputInjector();
  InputInjector(const InputInjector&) = delete;
  InputInjector& operator=(const InputInjector&) = delete;

  void mouse(std::uint32_t type, double x, double y);
  void key(KeyCode keysym, bool down, EventFlags flags);
  void scroll(int vertical, int horizontal);
  void type(const char32_t* chars, int count);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnu::platform::x11
