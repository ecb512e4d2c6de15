#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace tarnu::core {
namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool makePipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  readEnd.fd = fds[0];
  writeEnd.fd = fds[1];
  return true;
}

std::string errnoText(int err) { return std::strerror(err); }

}  // namespace

std::optional<std::string> lookPath(const std::string& name) {
  auto executable = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) {
    return executable(name) ? std::optional(name) : std::nullopt;
  }
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (executable(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

ProcessResult runProcess(const ContextPtr& ctx, const std::vector<std::string>& argv,
                         const std::optional<std::string>& input) {
  // A child that closes its input early must not kill us with SIGPIPE.
  static const bool ignorePipe = (::signal(SIGPIPE, SIG_IGN), true);
  (void)ignorePipe;
  ProcessResult result;
  if (argv.empty()) {
    result.error = Error{"exec: no command"};
    return result;
  }
  auto path = lookPath(argv[0]);
  if (!path) {
    result.error = Error{"exec: " + quote(argv[0]) + ": executable file not found in $PATH"};
    return result;
  }
  if (ctx->done()) {
    result.error = ctx->err();
    return result;
  }

  Fd outRead, outWrite, inRead, inWrite, errRead, errWrite;
  if (!makePipe(outRead, outWrite) || !makePipe(errRead, errWrite) ||
      (input && !makePipe(inRead, inWrite))) {
    result.error = Error{"pipe: " + errnoText(errno)};
    return result;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) {
    result.error = Error{"fork: " + errnoText(errno)};
    return result;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    setpgid(0, 0);
    int in = input ? inRead.fd : ::open("/dev/null", O_RDONLY);
    if (in < 0 || dup2(in, 0) < 0 || dup2(outWrite.fd, 1) < 0 || dup2(outWrite.fd, 2) < 0) {
      int err = errno;
      (void)!::write(errWrite.fd, &err, sizeof err);
      _exit(127);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // An ignored signal stays ignored across exec: give children SIGPIPE back, or a writer cut
    // off by `head` complains into the output instead of ending quietly.
    ::signal(SIGPIPE, SIG_DFL);
    execve(path->c_str(), args.data(), environ);
    int err = errno;
    (void)!::write(errWrite.fd, &err, sizeof err);
    _exit(127);
  }
  setpgid(pid, pid);  // also from the parent, so the kill below cannot miss the group
  outWrite.close();
  errWrite.close();
  inRead.close();

  int execErr = 0;
  ssize_t got;
  do {
    got = ::read(errRead.fd, &execErr, sizeof execErr);
  } while (got < 0 && errno == EINTR);
  if (got == sizeof execErr) {
    waitpid(pid, nullptr, 0);
    result.error = Error{"fork/exec " + *path + ": " + errnoText(execErr)};
    return result;
  }

  auto registration = ctx->onCancel([pid] { ::kill(-pid, SIGKILL); });

  if (inWrite.fd >= 0) fcntl(inWrite.fd, F_SETFL, O_NONBLOCK);
  std::size_t written = 0;
  if (input && input->empty()) inWrite.close();
  char buf[65536];
  while (true) {
    pollfd fds[2] = {{outRead.fd, POLLIN, 0}, {inWrite.fd, POLLOUT, 0}};
    int count = inWrite.fd >= 0 ? 2 : 1;
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (count == 2 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::write(inWrite.fd, input->data() + written, input->size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input->size()) {
        inWrite.close();
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::read(outRead.fd, buf, sizeof buf);
      if (n > 0) {
        result.output.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
  }
  inWrite.close();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace tarnu::core
