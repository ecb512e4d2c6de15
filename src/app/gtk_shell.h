#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/bindings.h"
#include "app/shell.h"
#include "core/context.h"
#include "core/error.h"
#include "ui/assets.h"

namespace tarnu::app {

// The page is served under this scheme and host only; the window refuses to go anywhere else.
inline constexpr const char* kPageScheme = "tarnu";
inline constexpr const char* kPageOrigin = "tarnu://app";

struct WindowOptions {
  std::string title;
  int width = 0;
  int height = 0;
  int minWidth = 0;
  int minHeight = 0;
  // The About dialog: the title, this line and the version.
  std::string aboutComment;
  std::string version;
  // The page files by path ("/index.html"); nullptr for a path that does not exist.
  std::function<const ui::Asset*(std::string_view path)> assets;
  // The page the window opens, below kPageOrigin.
  std::string startPath;
};

struct ShellHooks {
  Bindings bindings;
  // Called once the window is up, with the application context, which ends with the shell.
  std::function<void(const core::ContextPtr& ctx)> startup;
  // Called when the application is about to end, before the main loop stops.
  std::function<void()> shutdown;
};

// A frameless, transparent GTK window holding a WebKit view that shows the embedded page. The
// page calls bound operations with window.webkit.messageHandlers.tarnu.postMessage and receives
// results and events through window.__tarnu. Every Shell operation may be called from any
// thread: it is queued for the GTK main thread in call order.
class GtkShell final : public Shell {
 public:
  // Initialises GTK and builds the window; fails when no display can be opened.
  static core::Result<std::shared_ptr<GtkShell>> open(WindowOptions options);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Loads the page, shows the window and runs the main loop until quit. Call it from the thread
  // that called open.
  void run(ShellHooks hooks);

  void emit(const std::string& name, const core::Json& payload) override;
  void setSize(int width, int height) override;
  void setPosition(int x, int y) override;
  void setAlwaysOnTop(bool on) override;
  void show() override;
  void unminimise() override;
  void minimise() override;
  std::optional<std::vector<Screen>> screens() override;
  void setClipboardText(const std::string& text) override;
  void quit() override;

  struct Impl;

 private:
  explicit GtkShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnu::app
