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
#include <mutex>
#include <optional>
#include <utility>

#include "core/process_leftovers.h"

extern char** environ;

namespace tarnu::core {
namespace {

using detail::errnoText;
using detail::Fd;
using detail::Leftovers;
using detail::makePipe;

// The pipes between the runner and one child. The child's ends close in the parent once it has
// been forked.
struct Pipes {
  Fd outRead, outWrite, errRead, errWrite, inRead, inWrite, execRead, execWrite;
  Fd goRead, goWrite;  // with leftovers killed: the child waits for its scope
  Fd wake;             // written when the context ends

  // The pipes the options ask for but `go`; false (errno says why) when one could not be made.
  bool open(const ProcessOptions& options) {
    wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    return wake.fd >= 0 && makePipe(outRead, outWrite) && makePipe(execRead, execWrite) &&
           (!options.separateError || makePipe(errRead, errWrite)) &&
           (!options.input || makePipe(inRead, inWrite));
  }
};

// The environment of a command whose leftovers are killed: ours, with the command's mark instead
// of any mark we carry ourselves.
class MarkedEnvironment {
 public:
  explicit MarkedEnvironment(const std::string& mark) {
    const std::string prefix = std::string(detail::kMarkName) + "=";
    for (char** entry = environ; *entry; ++entry) {
      if (!std::string_view(*entry).starts_with(prefix)) entries_.emplace_back(*entry);
    }
    entries_.push_back(mark);
    for (auto& entry : entries_) pointers_.push_back(entry.data());
    pointers_.push_back(nullptr);
  }

  char** envp() { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

// What the child execs, made before the fork: nothing is allocated after it.
struct Exec {
  const char* path;
  char** argv;
  char** envp;
  long openMax;  // for kernels without close_range; sysconf is not safe after fork
};

// In the child, from the fork to the exec: only async-signal-safe calls. A failure goes to the
// parent as the errno on the exec-error pipe.
[[noreturn]] void execChild(const Pipes& pipes, const Exec& exec) {
  setpgid(0, 0);
  if (pipes.goRead.fd >= 0) {
    // A byte, not the end of the pipe: children of other threads forked meanwhile hold
    // copies of its writing end until their own exec.
    ::close(pipes.goWrite.fd);
    char go;
    while (::read(pipes.goRead.fd, &go, 1) < 0 && errno == EINTR) {
    }
  }
  const int errTarget = pipes.errWrite.fd >= 0 ? pipes.errWrite.fd : pipes.outWrite.fd;
  int in = pipes.inRead.fd >= 0 ? pipes.inRead.fd : ::open("/dev/null", O_RDONLY);
  if (in < 0 || dup2(in, 0) < 0 || dup2(pipes.outWrite.fd, 1) < 0 || dup2(errTarget, 2) < 0) {
    int err = errno;
    (void)!::write(pipes.execWrite.fd, &err, sizeof err);
    _exit(127);
  }
  // Nothing of ours beyond standard input, output and error reaches the program: no socket it
  // could write on or keep open. The exec-error pipe must stay open until the exec, so mark
  // everything close-on-exec rather than closing it.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (long fd = 3; fd < exec.openMax; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // An ignored signal stays ignored across exec: give children SIGPIPE back, or a writer cut
  // off by `head` complains into the output instead of ending quietly.
  ::signal(SIGPIPE, SIG_DFL);
  execve(exec.path, exec.argv, exec.envp);
  int err = errno;
  (void)!::write(pipes.execWrite.fd, &err, sizeof err);
  _exit(127);
}

// In the parent, just after the fork: the child gets its group and its scope and goes on to its
// exec; our copies of its ends of the pipes close.
void releaseChild(pid_t pid, Pipes& pipes, Leftovers& leftovers) {
  setpgid(pid, pid);  // also from the parent, so the kill below cannot miss the group
  if (leftovers.wanted()) {
    leftovers.adopt(pid);
    const char go = 1;
    while (::write(pipes.goWrite.fd, &go, 1) < 0 && errno == EINTR) {
    }
    pipes.goWrite.close();  // the child goes on to its exec
  }
  pipes.outWrite.close();
  pipes.errWrite.close();
  pipes.execWrite.close();
  pipes.inRead.close();
}

// The errno of a failed exec, or 0 once the program runs (its exec closed the pipe).
int execError(const Fd& execRead) {
  int execErr = 0;
  ssize_t got;
  do {
    got = ::read(execRead.fd, &execErr, sizeof execErr);
  } while (got < 0 && errno == EINTR);
  return got == sizeof execErr ? execErr : 0;
}

// A started child until it is reaped. Until then its pid, and so its group's id, cannot be given
// to another process: signals go out only before that, under `mu`.
struct Child {
  pid_t pid;
  Fd handle;  // its pidfd, when the kernel has them
  std::mutex mu;
  bool reaped = false;  // guarded by mu

  void kill() {
    std::lock_guard lock(mu);
    if (reaped) return;
    ::kill(-pid, SIGKILL);
    detail::signalOne(handle, pid, SIGKILL);  // in case it moved itself to another group
  }

  // Waits for the end without reaping first, so that a cancel meanwhile still finds the group.
  int reap() {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    int status = 0;
    std::lock_guard lock(mu);
    reaped = true;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  }
};

// Feeds the input and takes the output until both output pipes close, or until the grace time
// after the context's end (or, with leftovers killed, after the process's end) has passed.
class Pump {
 public:
  Pump(Pipes& pipes, const ProcessOptions& options, Leftovers& leftovers, const Fd& exitHandle,
       ProcessResult& result)
      : pipes_(pipes),
        options_(options),
        leftovers_(leftovers),
        exitHandle_(exitHandle),
        result_(result),
        keepLimit_(options.outputCap == kNoOutputCap ? kNoOutputCap : options.outputCap + 1),
        // With leftovers killed, the command ends when its process does, even while something
        // it started holds the output open.
        watchExit_(leftovers.wanted() && exitHandle.fd >= 0) {}

  void run() {
    if (pipes_.inWrite.fd >= 0) fcntl(pipes_.inWrite.fd, F_SETFL, O_NONBLOCK);
    if (options_.input && options_.input->empty()) pipes_.inWrite.close();
    while (pipes_.outRead.fd >= 0 || pipes_.errRead.fd >= 0) {
      int timeout = -1;
      if (graceEnd_) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*graceEnd_ -
                                                                 std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        timeout = static_cast<int>(left.count());
      }
      if (!step(timeout)) break;
    }
    pipes_.inWrite.close();
    pipes_.outRead.close();
    pipes_.errRead.close();
  }

 private:
  // One poll and what it found; false when polling failed.
  bool step(int timeout) {
    enum { kOut, kErr, kIn, kWake, kExit };
    pollfd fds[5] = {{pipes_.outRead.fd, POLLIN, 0},
                     {pipes_.errRead.fd, POLLIN, 0},
                     {pipes_.inWrite.fd, POLLOUT, 0},
                     {graceEnd_ ? -1 : pipes_.wake.fd, POLLIN, 0},  // poll skips negative ones
                     {watchExit_ ? exitHandle_.fd : -1, POLLIN, 0}};
    if (::poll(fds, 5, timeout) < 0) return errno == EINTR;
    if (fds[kExit].revents & (POLLIN | POLLHUP | POLLERR)) {
      // What the leftovers wrote before the kill is still read, for the grace time at most.
      watchExit_ = false;
      leftovers_.finish();
      if (!graceEnd_) graceEnd_ = std::chrono::steady_clock::now() + kProcessGraceAfterEnd;
    }
    if (fds[kWake].revents & POLLIN) {
      graceEnd_ = std::chrono::steady_clock::now() + kProcessGraceAfterEnd;
      pipes_.inWrite.close();
    }
    if (pipes_.inWrite.fd >= 0 && (fds[kIn].revents & (POLLOUT | POLLERR | POLLHUP))) feed();
    if (fds[kOut].revents & (POLLIN | POLLHUP | POLLERR)) take(pipes_.outRead, false);
    if (fds[kErr].revents & (POLLIN | POLLHUP | POLLERR)) take(pipes_.errRead, true);
    return true;
  }

  void feed() {
    const std::string& input = *options_.input;
    ssize_t n = ::write(pipes_.inWrite.fd, input.data() + written_, input.size() - written_);
    if (n > 0) written_ += static_cast<std::size_t>(n);
    if ((n < 0 && errno != EAGAIN && errno != EINTR) || written_ == input.size()) {
      pipes_.inWrite.close();
    }
  }

  void take(Fd& from, bool error) {
    ssize_t n = ::read(from.fd, buf_, sizeof buf_);
    if (n > 0) {
      const auto size = static_cast<std::size_t>(n);
      if (error) {
        keep(result_.errorOutput, size);
      } else if (options_.onOutput) {
        options_.onOutput(std::string_view(buf_, size));
      } else {
        keep(result_.output, size);
      }
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      from.close();
    }
  }

  void keep(std::string& into, std::size_t n) {
    into.append(buf_, std::min(n, keepLimit_ - into.size()));
  }

  Pipes& pipes_;
  const ProcessOptions& options_;
  Leftovers& leftovers_;
  const Fd& exitHandle_;
  ProcessResult& result_;
  const std::size_t keepLimit_;
  bool watchExit_;
  std::size_t written_ = 0;
  std::optional<std::chrono::steady_clock::time_point> graceEnd_;
  char buf_[65536];
};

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

  Pipes pipes;
  if (!pipes.open(options)) {
    result.error = Error{"pipe: " + errnoText(errno)};
    return result;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Exec exec{path->c_str(), args.data(), environ, ::sysconf(_SC_OPEN_MAX)};

  // A command carries its mark in the environment and waits for `go` until it has its scope.
  Leftovers leftovers(options.killLeftovers);
  std::optional<MarkedEnvironment> marked;
  if (leftovers.wanted()) {
    if (!makePipe(pipes.goRead, pipes.goWrite)) {
      result.error = Error{"pipe: " + errnoText(errno)};
      return result;
    }
    exec.envp = marked.emplace(leftovers.mark()).envp();
  }

  Child child{.pid = detail::forkOwned()};
  if (child.pid < 0) {
    result.error = Error{"fork: " + errnoText(errno)};
    return result;
  }
  if (child.pid == 0) execChild(pipes, exec);
  releaseChild(child.pid, pipes, leftovers);
  if (int err = execError(pipes.execRead)) {
    waitpid(child.pid, nullptr, 0);
    detail::forgetOwned(child.pid);
    result.error = Error{"fork/exec " + *path + ": " + errnoText(err)};
    return result;
  }
  if (options.onStarted) options.onStarted();

  std::atomic<bool> ended = false;
  child.handle = Fd(detail::pidfdOpen(child.pid));
  auto registration = ctx->onCancel([&ended, &child, &leftovers, wakeFd = pipes.wake.fd] {
    ended = true;
    child.kill();
    leftovers.killCgroup();
    const std::uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);
  });
  Pump(pipes, options, leftovers, child.handle, result).run();

  const int status = child.reap();
  detail::forgetOwned(child.pid);
  registration = CancelRegistration{};  // waits for a callback still running
  leftovers.finish();
  detail::reapOrphansIfSubreaper();
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (ended) {
    result.contextEnded = true;
    result.error = ctx->deadlineExceeded() ? Error{"timeout"} : ctx->err();
  }
  return result;
}

}  // namespace tarnu::core
