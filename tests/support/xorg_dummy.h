#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tarnu::testing {

// An Xorg server with the dummy driver on a free display number, for the object's lifetime, with
// RandR monitors laid out side by side: Xvfb lists only one monitor whatever it is told, the dummy
// driver honours them. display() is empty when the server or the layout could not be set up.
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
    std::ofstream(folder_ + "/xorg.conf")
        << "Section \"Device\"\n Identifier \"d\"\n Driver \"dummy\"\n VideoRam "
           "256000\nEndSection\n"
           "Section \"Monitor\"\n Identifier \"m\"\n HorizSync 5.0-1000.0\n"
           " VertRefresh 5.0-200.0\nEndSection\n"
           "Section \"Screen\"\n Identifier \"s\"\n Device \"d\"\n Monitor \"m\"\n DefaultDepth "
           "24\n"
           " SubSection \"Display\"\n  Depth 24\n  Virtual "
        << width << " " << height << "\n EndSubSection\nEndSection\n";
    if (!start()) return;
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
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!folder_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(folder_, ignored);
    }
  }

  const std::string& display() const { return display_; }

 private:
  bool start() {
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      // Dies with the test, even when the test crashes.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      close(fds[0]);
      int quiet = open("/dev/null", O_WRONLY);
      dup2(quiet, 1);
      dup2(quiet, 2);
      std::string fd = std::to_string(fds[1]);
      std::string config = folder_ + "/xorg.conf", log = folder_ + "/xorg.log";
      execlp("Xorg", "Xorg", "-displayfd", fd.c_str(), "-config", config.c_str(), "-logfile",
             log.c_str(), "-noreset", "-nolisten", "tcp", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c;
    while (poll(&p, 1, 30'000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
    return !display_.empty();
  }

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

  pid_t pid_ = -1;
  std::string folder_;
  std::string display_;
};

}  // namespace tarnu::testing
