#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace tarnu::testing {

// Tests start X servers side by side, and one that ends just as another starts can leave the
// display number it gave up locked, or its keymap half written, for a moment: fatal for the new
// server. The launchers try again a few times.
inline constexpr int kServerAttempts = 3;

// A helper process (an X server, an X client) that says it is ready with one line on a pipe, and
// is ended with SIGTERM when the object goes. line() is empty when no line came in time.
class LineChild {
 public:
  // The pipe's writing end is descriptor `lineFd` in the child (1: its standard output). With
  // `quiet`, the child's standard error goes to /dev/null.
  LineChild(std::vector<std::string> argv, int lineFd, std::chrono::milliseconds timeout,
            bool quiet = false) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // Dies with the test, even when the test crashes.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      // The copy that dup2 makes is kept across exec; so must the end itself if it is lineFd.
      if (fds[1] == lineFd) {
        fcntl(lineFd, F_SETFD, 0);
      } else {
        dup2(fds[1], lineFd);
      }
      if (quiet) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
      }
      std::vector<char*> args;
      for (std::string& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    char c;
    while (poll(&p, 1, static_cast<int>(timeout.count())) > 0 && read(fds[0], &c, 1) == 1 &&
           c != '\n') {
      line_ += c;
    }
    close(fds[0]);
  }
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;
  ~LineChild() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

  const std::string& line() const { return line_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string line_;
};

}  // namespace tarnu::testing
