#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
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
  ProcessOptions options;
  options.input = input;
  return runProcess(ctx, argv, options);
}

ProcessResult runProcess(const ContextPtr& ctx, const std::vector<std::string>& argv,
                         const ProcessOptions& options) {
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

  const auto& input = options.input;
  Fd outRead, outWrite, stderrRead, stderrWrite, inRead, inWrite, execRead, execWrite;
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.fd < 0 || !makePipe(outRead, outWrite) || !makePipe(execRead, execWrite) ||
      (options.separateError && !makePipe(stderrRead, stderrWrite)) ||
      (input && !makePipe(inRead, inWrite))) {
    result.error = Error{"pipe: " + errnoText(errno)};
    return result;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // For kernels without close_range; computed here because sysconf is not safe after fork.
  const long openMax = ::sysconf(_SC_OPEN_MAX);
  const int errTarget = options.separateError ? stderrWrite.fd : outWrite.fd;

  pid_t pid = fork();
  if (pid < 0) {
    result.error = Error{"fork: " + errnoText(errno)};
    return result;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    setpgid(0, 0);
    int in = input ? inRead.fd : ::open("/dev/null", O_RDONLY);
    if (in < 0 || dup2(in, 0) < 0 || dup2(outWrite.fd, 1) < 0 || dup2(errTarget, 2) < 0) {
      int err = errno;
      (void)!::write(execWrite.fd, &err, sizeof err);
      _exit(127);
    }
    // Nothing of ours beyond standard input, output and error reaches the program: no socket it
    // could write on or keep open. The exec-error pipe must stay open until the exec, so mark
    // everything close-on-exec rather than closing it.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      for (long fd = 3; fd < openMax; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // An ignored signal stays ignored across exec: give children SIGPIPE back, or a writer cut
    // off by `head` complains into the output instead of ending quietly.
    ::signal(SIGPIPE, SIG_DFL);
    execve(path->c_str(), args.data(), environ);
    int err = errno;
    (void)!::write(execWrite.fd, &err, sizeof err);
    _exit(127);
  }
  setpgid(pid, pid);  // also from the parent, so the kill below cannot miss the group
  outWrite.close();
  stderrWrite.close();
  execWrite.close();
  inRead.close();

  int execErr = 0;
  ssize_t got;
  do {
    got = ::read(execRead.fd, &execErr, sizeof execErr);
  } while (got < 0 && errno == EINTR);
  if (got == sizeof execErr) {
    waitpid(pid, nullptr, 0);
    result.error = Error{"fork/exec " + *path + ": " + errnoText(execErr)};
    return result;
  }

  std::atomic<bool> ended = false;
  auto registration = ctx->onCancel([pid, &ended, wakeFd = wake.fd] {
    ended = true;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);  // in case it moved itself to another group
    const std::uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);
  });

  const std::size_t keepLimit =
      options.outputCap == kNoOutputCap ? kNoOutputCap : options.outputCap + 1;
  auto keep = [&](std::string& into, const char* data, std::size_t n) {
    into.append(data, std::min(n, keepLimit - into.size()));
  };

  if (inWrite.fd >= 0) fcntl(inWrite.fd, F_SETFL, O_NONBLOCK);
  std::size_t written = 0;
  if (input && input->empty()) inWrite.close();
  std::optional<std::chrono::steady_clock::time_point> graceEnd;
  char buf[65536];
  while (outRead.fd >= 0 || stderrRead.fd >= 0) {
    int timeout = -1;
    if (graceEnd) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*graceEnd -
                                                               std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      timeout = static_cast<int>(left.count());
    }
    enum { kOut, kErr, kIn, kWake };
    pollfd fds[4] = {{outRead.fd, POLLIN, 0},
                     {stderrRead.fd, POLLIN, 0},
                     {inWrite.fd, POLLOUT, 0},
                     {graceEnd ? -1 : wake.fd, POLLIN, 0}};  // poll skips negative descriptors
    if (::poll(fds, 4, timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[kWake].revents & POLLIN) {
      graceEnd = std::chrono::steady_clock::now() + kProcessGraceAfterEnd;
      inWrite.close();
    }
    if (inWrite.fd >= 0 && (fds[kIn].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::write(inWrite.fd, input->data() + written, input->size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input->size()) {
        inWrite.close();
      }
    }
    for (int which : {kOut, kErr}) {
      if (!(fds[which].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Fd& from = which == kOut ? outRead : stderrRead;
      ssize_t n = ::read(from.fd, buf, sizeof buf);
      if (n > 0) {
        const auto size = static_cast<std::size_t>(n);
        if (which == kErr) {
          keep(result.errorOutput, buf, size);
        } else if (options.onOutput) {
          options.onOutput(std::string_view(buf, size));
        } else {
          keep(result.output, buf, size);
        }
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        from.close();
      }
    }
  }
  inWrite.close();
  outRead.close();
  stderrRead.close();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  registration = CancelRegistration{};  // waits for a callback still running
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (ended) {
    result.contextEnded = true;
    result.error = ctx->deadlineExceeded() ? Error{"timeout"} : ctx->err();
  }
  return result;
}

}  // namespace tarnu::core
