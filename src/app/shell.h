#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace tarnu::app {

// One screen, in logical pixels of the global desktop space.
struct Screen {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool current = false;  // the window is on this screen
};

// The desktop window as the controller sees it. Every operation may be called from any thread
// and reports nothing back; the window goes on regardless.
class Shell {
 public:
  virtual ~Shell() = default;
  // Delivers a named event with one JSON payload to the page.
  virtual void emit(const std::string& name, const core::Json& payload) = 0;
  virtual void setSize(int width, int height) = 0;
  // Moves the window's top-left corner to (x, y) of the global desktop space.
  virtual void setPosition(int x, int y) = 0;
  virtual void setAlwaysOnTop(bool on) = 0;
  virtual void show() = 0;
  virtual void unminimise() = 0;
  virtual void minimise() = 0;
  // Nothing when the screens cannot be read.
  virtual std::optional<std::vector<Screen>> screens() = 0;
  virtual void setClipboardText(const std::string& text) = 0;
  // Ends the application; the shell runs the shutdown hook first.
  virtual void quit() = 0;
};

}  // namespace tarnu::app
