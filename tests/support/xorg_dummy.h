#pragma once

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "support/line_child.h"

namespace tarnu::testing {

// An Xorg server with the dummy driver on a free display number, for the object's lifetime, with
// RandR monitors laid out side by side: Xvfb lists only one monitor whatever it is told, the dummy
// driver honours them. display() is empty when the server or the layout could not be set up.
// The configuration is tests/support/xorg-dummy.conf.in, which the page tests use too.
class XorgDummy {
 public:
  struct Monitor {
    std::string name;
    int width, height;
  };

  explicit XorgDummy(const std::vector<Monitor>& monitors) {
    char folder[] = "/tmp/tarnu-xorg-XXXXXX";
    if (mkdtemp(folder) == nullptr) return;
    folder_ = folder;
    int width = 0, height = 0;
    for (const Monitor& m : monitors) {
      width += m.width;
      height = std::max(height, m.height);
    }
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    std::ifstream in(TARNU_XORG_DUMMY_CONF);
    std::string conf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    conf.replace(conf.find("@WIDTH@"), 7, std::to_string(width));
    conf.replace(conf.find("@HEIGHT@"), 8, std::to_string(height));
    std::ofstream(folder_ + "/xorg.conf") << conf;
    for (int attempt = 0; attempt < kServerAttempts && display_.empty(); ++attempt) {
      server_.emplace(
          std::vector<std::string>{"Xorg", "-displayfd", "3", "-config", folder_ + "/xorg.conf",
                                   "-logfile", folder_ + "/xorg.log", "-noreset", "-nolisten",
                                   "tcp"},
          3, std::chrono::seconds(30), true);
      if (!server_->line().empty()) display_ = ":" + server_->line();
    }
    if (display_.empty()) return;
    // The driver's own output off, the screen as wide as all monitors, then the monitors.
    bool laidOut = xrandr({"--output", "DUMMY0", "--off"}) && xrandr({"--fb", size});
    int x = 0;
    for (const Monitor& m : monitors) {
      // Physical sizes at 96 dpi; RandR wants them but nothing here reads them.
      std::string geometry = std::to_string(m.width) + "/" + std::to_string(m.width * 254 / 960) +
                             "x" + std::to_string(m.height) + "/" +
                             std::to_string(m.height * 254 / 960) + "+" + std::to_string(x) + "+0";
      laidOut = laidOut && xrandr({"--setmonitor", m.name, geometry, "none"});
      x += m.width;
    }
    if (!laidOut) display_.clear();
  }
  XorgDummy(const XorgDummy&) = delete;
  XorgDummy& operator=(const XorgDummy&) = delete;
  ~XorgDummy() {
    server_.reset();
    if (!folder_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(folder_, ignored);
    }
  }

  const std::string& display() const { return display_; }

 private:
  bool xrandr(std::vector<std::string> args) const {
    pid_t pid = fork();
    if (pid == 0) {
      setenv("DISPLAY", display_.c_str(), 1);
      std::vector<char*> argv{const_cast<char*>("xrandr")};
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("xrandr", argv.data());
      _exit(127);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
  }

  std::string folder_;
  std::optional<LineChild> server_;
  std::string display_;
};

}  // namespace tarnu::testing
