// tarnu-elevated PROGRAM [ARG...]: runs an elevated script on the agent's behalf and ends it when
// the agent lets go. The elevation program makes this root, so the agent may not signal it or
// anything it starts, and where the agent cannot put its commands into a cgroup, cancelling,
// releasing or the deadline could not stop the script. Instead: standard output is the agent's
// pipe, which the agent closes once it gives up on the script; then the script's process group
// is killed here. Kept to plain system calls, as it runs as root.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

volatile sig_atomic_t group = 0;

void killGroup() {
  if (group > 0) ::kill(-group, SIGKILL);
}

// Asked to end (a hang-up, an interrupt): the script goes first.
void onEndSignal(int) {
  killGroup();
  _exit(128 + SIGTERM);
}

// The script ended with status: what it left in its group goes too, as for the agent's own
// commands, and this program ends the same way the script did.
int endLike(int status) {
  killGroup();
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  return 128 + sig;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PROGRAM [ARG...]\n", argv[0]);
    return 2;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    std::fprintf(stderr, "tarnu-elevated: fork: %s\n", std::strerror(errno));
    return 127;
  }
  if (child == 0) {
    ::setpgid(0, 0);
    ::execvp(argv[1], argv + 1);
    std::fprintf(stderr, "tarnu-elevated: %s: %s\n", argv[1], std::strerror(errno));
    _exit(127);
  }
  ::setpgid(child, child);  // also here, so that no kill below can come before the group exists
  group = child;
  for (int sig : {SIGHUP, SIGINT, SIGTERM}) ::signal(sig, onEndSignal);
  ::signal(SIGPIPE, SIG_IGN);

  const int exited = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  // A pipe's writing end reports POLLERR once nobody can read it any more.
  pollfd fds[2] = {{STDOUT_FILENO, 0, 0}, {exited, POLLIN, 0}};
  while (true) {
    // Without a pidfd (an old kernel) the script's end is looked for now and then.
    const int n = ::poll(fds, 2, exited >= 0 ? -1 : 200);
    if (n < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLNVAL) fds[0].fd = -1;  // no output at all: nothing to watch
    if (fds[0].revents & (POLLERR | POLLHUP)) {
      killGroup();
      ::waitpid(child, nullptr, 0);
      return 128 + SIGKILL;
    }
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) return endLike(status);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return endLike(status);
}
