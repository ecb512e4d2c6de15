#include "core/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

extern char** environ;

namespace tarnu::core {
namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      close();
      fd = std::exchange(other.fd, -1);
    }
    return *this;
  }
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

// The whole of a small file (at most `limit` bytes), or nothing when it cannot be read.
std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit = 1 << 20) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  while (text.size() < limit) {
    const ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

bool writeText(const std::string& path, std::string_view text) {
  Fd file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  return file.fd >= 0 &&
         ::write(file.fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// The folder of this process's cgroup v2, from /proc/self/cgroup and the cgroup2 mount.
std::optional<std::string> ownCgroupDir() {
  auto membership = readSmallFile("/proc/self/cgroup");
  auto mounts = readSmallFile("/proc/self/mountinfo", 16 << 20);
  if (!membership || !mounts) return std::nullopt;
  std::optional<std::string> own;
  std::istringstream lines(*membership);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("0::")) own = line.substr(3);
  }
  if (!own || !own->starts_with("/")) return std::nullopt;
  std::istringstream mountLines(*mounts);
  for (std::string line; std::getline(mountLines, line);) {
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream after(line.substr(dash + 3));
    std::string type;
    after >> type;
    if (type != "cgroup2") continue;
    std::istringstream before(line.substr(0, dash));
    std::string id, parent, device, root, mountPoint;
    before >> id >> parent >> device >> root >> mountPoint;
    if (root == "/") return mountPoint + (*own == "/" ? "" : *own);
    if (*own == root || own->starts_with(root + "/")) {
      return mountPoint + own->substr(root.size());
    }
  }
  return std::nullopt;
}

constexpr std::string_view kMarkName = "TARNU_COMMAND";

struct ScopeChoice {
  std::mutex mu;
  std::optional<LeftoverScope> scope;
  std::string cgroupBase;  // where command cgroups are made, with `cgroup`
};
ScopeChoice& scopeChoice() {
  static auto* choice = new ScopeChoice;  // never destroyed: commands may run during exit
  return *choice;
}

// Through syscall(): the C library's declarations of these lack C linkage for C++ here.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// The children this runner forked and reaps itself. Forks happen under the lock and a pid leaves
// the set only after its reaping, so the orphan sweep never takes an exit status it does not own.
struct OwnChildren {
  std::mutex mu;
  std::set<pid_t> pids;
};
OwnChildren& ownChildren() {
  static auto* own = new OwnChildren;  // never destroyed: commands may run during exit
  return *own;
}

// fork(), with the child's pid registered in the parent before anyone can look for orphans.
pid_t forkOwned() {
  auto& own = ownChildren();
  own.mu.lock();
  const pid_t pid = ::fork();
  if (pid == 0) return 0;  // the child only execs or exits and never touches the lock
  if (pid > 0) own.pids.insert(pid);
  own.mu.unlock();
  return pid;
}

void forgetOwned(pid_t pid) {
  auto& own = ownChildren();
  std::lock_guard lock(own.mu);
  own.pids.erase(pid);
}

// Signals one process through its pidfd, which cannot name a later process that got the same id.
void signalOne(const Fd& handle, pid_t pid, int sig) {
  if (handle.fd >= 0) {
    (void)pidfdSignal(handle.fd, sig);
  } else {
    ::kill(pid, sig);
  }
}

struct ProcessStat {
  char state = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
};
std::optional<ProcessStat> processStat(pid_t pid) {
  auto text = readSmallFile("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!text) return std::nullopt;
  const auto close = text->rfind(')');  // the name may hold anything, even ") "
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text->substr(close + 1));
  ProcessStat st;
  long ppid = 0, pgrp = 0;
  if (!(rest >> st.state >> ppid >> pgrp)) return std::nullopt;
  st.ppid = static_cast<pid_t>(ppid);
  st.pgrp = static_cast<pid_t>(pgrp);
  return st;
}

// Our children, from every thread's list (a child belongs to the thread that forked it, an
// orphan to whichever thread took it in).
std::vector<pid_t> ownChildrenInProc() {
  std::vector<pid_t> found;
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return found;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    auto list = readSmallFile("/proc/self/task/" + std::string(entry->d_name) + "/children");
    if (!list) continue;
    std::istringstream pids(*list);
    for (long pid; pids >> pid;) found.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(tasks);
  return found;
}

// Reaps the process behind `handle` if it has ended, is our child and no runner owns it.
void reapUnowned(pid_t pid, const Fd& handle) {
  auto& own = ownChildren();
  std::lock_guard lock(own.mu);
  if (own.pids.contains(pid)) return;
  siginfo_t info{};
  (void)::waitid(P_PIDFD, static_cast<id_t>(handle.fd), &info, WEXITED | WNOHANG);
}

// As subreaper we inherit the orphans of everything we started, also of helpers that hand over
// to a server of their own (a clipboard owner), and nobody else waits for them. Children that
// other code of this process forked stay in our process group; everything the runner starts
// runs in a group of its own. So only ended children outside our group that no runner owns are
// reaped here.
void reapOrphans() {
  const pid_t self = ::getpid();
  const pid_t ownGroup = ::getpgrp();
  for (pid_t pid : ownChildrenInProc()) {
    Fd handle(pidfdOpen(pid));  // first, so the checks below are about this process
    if (handle.fd < 0) continue;
    auto st = processStat(pid);
    if (!st || st->state != 'Z' || st->ppid != self || st->pgrp == ownGroup) continue;
    reapUnowned(pid, handle);
  }
}

std::atomic<bool> subreaping{false};

void becomeSubreaper() {
  static const bool done = [] {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return false;
    subreaping = true;
    // Orphans may end long after the call that left them: swept now and then as well.
    std::thread([] {
      while (true) {
        std::this_thread::sleep_for(kOrphanSweepInterval);
        reapOrphans();
      }
    }).detach();
    return true;
  }();
  (void)done;
}

// A cgroup below ours that we may create, fill and kill: then every command gets one.
std::optional<std::string> usableCgroupBase() {
  auto own = ownCgroupDir();
  if (!own) return std::nullopt;
  const std::string probe = *own + "/tarnu-probe-" + std::to_string(::getpid());
  if (::mkdir(probe.c_str(), 0755) != 0) return std::nullopt;
  const bool usable = ::access((probe + "/cgroup.kill").c_str(), W_OK) == 0 &&
                      ::access((probe + "/cgroup.procs").c_str(), W_OK) == 0 &&
                      ::access((*own + "/cgroup.procs").c_str(), W_OK) == 0;
  ::rmdir(probe.c_str());
  if (!usable) return std::nullopt;
  return own;
}

// The processes other than us whose environment holds `mark`, each with a pidfd opened before
// its environment was read: a signal through it reaches that process or none.
std::map<pid_t, Fd> markedProcesses(const std::string& mark) {
  std::map<pid_t, Fd> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == self) continue;
    Fd handle(pidfdOpen(static_cast<pid_t>(pid)));
    if (handle.fd < 0) continue;
    auto environment = readSmallFile("/proc/" + std::string(entry->d_name) + "/environ", 4 << 20);
    if (!environment) continue;
    std::string_view rest = *environment;
    while (!rest.empty()) {
      const auto cut = std::min(rest.find('\0'), rest.size());
      if (rest.substr(0, cut) == mark) {
        found.emplace(static_cast<pid_t>(pid), std::move(handle));
        break;
      }
      rest.remove_prefix(std::min(cut + 1, rest.size()));
    }
  }
  ::closedir(proc);
  return found;
}

bool hasEnded(const Fd& handle) {
  pollfd p{handle.fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// Kills every process carrying `mark` and reaps those handed to us, until none is left or a
// generous deadline passes (a process stuck in the kernel cannot be waited for).
void killMarked(const std::string& mark) {
  std::map<pid_t, Fd> pending;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (true) {
    for (auto& [pid, handle] : markedProcesses(mark)) {
      signalOne(handle, pid, SIGKILL);
      pending[pid] = std::move(handle);
    }
    for (auto it = pending.begin(); it != pending.end();) {
      if (!hasEnded(it->second)) {
        ++it;
        continue;
      }
      reapUnowned(it->first, it->second);
      it = pending.erase(it);
    }
    if (pending.empty() || std::chrono::steady_clock::now() > deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// What a command may leave behind and how it is ended. Made before the fork.
class Leftovers {
 public:
  explicit Leftovers(bool wanted) {
    if (!wanted) return;
    static std::atomic<unsigned> counter{0};
    const std::string id = std::to_string(::getpid()) + "-" + std::to_string(counter++);
    mark_ = std::string(kMarkName) + "=" + id;
    if (leftoverScope() != LeftoverScope::cgroup) return;
    std::string base;
    {
      std::lock_guard lock(scopeChoice().mu);
      base = scopeChoice().cgroupBase;
    }
    const std::string dir = base + "/tarnu-command-" + id;
    if (::mkdir(dir.c_str(), 0755) != 0) return;
    dir_ = dir;
    killPath_ = dir + "/cgroup.kill";
    procs_.fd = ::open((dir + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
  }
  Leftovers(const Leftovers&) = delete;
  Leftovers& operator=(const Leftovers&) = delete;
  ~Leftovers() {
    if (!dir_.empty()) removeCgroup();
  }

  bool wanted() const { return !mark_.empty(); }
  const std::string& mark() const { return mark_; }

  // In the parent, while the child waits before its exec: the child joins the command's cgroup,
  // or else we become the subreaper its orphans are handed to.
  void adopt(pid_t child) {
    const std::string text = std::to_string(child);
    if (procs_.fd >= 0 &&
        ::write(procs_.fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
      inCgroup_ = true;
    } else {
      becomeSubreaper();
    }
    procs_.close();
  }

  // Kills at once what is left in the cgroup; the marked processes are left to finish().
  void killCgroup() const {
    if (inCgroup_) (void)writeText(killPath_, "1");
  }

  // Kills everything the command left and waits until it is gone.
  void finish() {
    if (!wanted() || finished_) return;
    finished_ = true;
    if (inCgroup_) {
      killCgroup();
      removeCgroup();
    } else {
      killMarked(mark_);
    }
  }

 private:
  // A cgroup can be removed once its last process is gone, which follows the kill closely.
  void removeCgroup() {
    if (removed_) return;
    removed_ = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::rmdir(dir_.c_str()) != 0 && errno == EBUSY &&
           std::chrono::steady_clock::now() < deadline) {
      killCgroup();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::string mark_;
  std::string dir_;
  std::string killPath_;  // read by the cancel callback too, so never changed once made
  Fd procs_;
  bool inCgroup_ = false;  // set before any callback exists
  bool finished_ = false;
  bool removed_ = false;
};

}  // namespace

LeftoverScope leftoverScope() {
  auto& choice = scopeChoice();
  std::lock_guard lock(choice.mu);
  if (!choice.scope) {
    if (auto base = usableCgroupBase()) {
      choice.cgroupBase = *base;
      choice.scope = LeftoverScope::cgroup;
    } else {
      becomeSubreaper();
      choice.scope = LeftoverScope::subreaper;
    }
  }
  return *choice.scope;
}

bool useLeftoverScopeForTesting(LeftoverScope scope) {
  auto& choice = scopeChoice();
  std::lock_guard lock(choice.mu);
  if (scope == LeftoverScope::cgroup) {
    auto base = usableCgroupBase();
    if (!base) return false;
    choice.cgroupBase = *base;
  } else {
    becomeSubreaper();
  }
  choice.scope = scope;
  return true;
}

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

  // A command carries its mark in the environment and waits for `go` until it has its scope.
  Leftovers leftovers(options.killLeftovers);
  Fd goRead, goWrite;
  std::vector<std::string> markedEnvironment;
  std::vector<char*> environment;
  char** envp = environ;
  if (leftovers.wanted()) {
    if (!makePipe(goRead, goWrite)) {
      result.error = Error{"pipe: " + errnoText(errno)};
      return result;
    }
    const std::string prefix = std::string(kMarkName) + "=";
    for (char** entry = environ; *entry; ++entry) {
      if (!std::string_view(*entry).starts_with(prefix)) markedEnvironment.emplace_back(*entry);
    }
    markedEnvironment.push_back(leftovers.mark());
    for (auto& entry : markedEnvironment) environment.push_back(entry.data());
    environment.push_back(nullptr);
    envp = environment.data();
  }

  pid_t pid = forkOwned();
  if (pid < 0) {
    result.error = Error{"fork: " + errnoText(errno)};
    return result;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    setpgid(0, 0);
    if (goRead.fd >= 0) {
      // A byte, not the end of the pipe: children of other threads forked meanwhile hold
      // copies of its writing end until their own exec.
      ::close(goWrite.fd);
      char go;
      while (::read(goRead.fd, &go, 1) < 0 && errno == EINTR) {
      }
    }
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
    execve(path->c_str(), args.data(), envp);
    int err = errno;
    (void)!::write(execWrite.fd, &err, sizeof err);
    _exit(127);
  }
  setpgid(pid, pid);  // also from the parent, so the kill below cannot miss the group
  if (leftovers.wanted()) {
    leftovers.adopt(pid);
    const char go = 1;
    while (::write(goWrite.fd, &go, 1) < 0 && errno == EINTR) {
    }
    goWrite.close();  // the child goes on to its exec
  }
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
    forgetOwned(pid);
    result.error = Error{"fork/exec " + *path + ": " + errnoText(execErr)};
    return result;
  }
  if (options.onStarted) options.onStarted();

  std::atomic<bool> ended = false;
  Fd handle(pidfdOpen(pid));
  // With leftovers killed, the command ends when its process does, even while something it
  // started holds the output open.
  bool watchExit = leftovers.wanted() && handle.fd >= 0;
  // Until the child is reaped its pid, and so its group's id, cannot be given to another
  // process: signals go out only before that, under this lock.
  std::mutex reapMu;
  bool reaped = false;
  auto registration =
      ctx->onCancel([pid, &ended, &leftovers, &handle, &reapMu, &reaped, wakeFd = wake.fd] {
        ended = true;
        {
          std::lock_guard lock(reapMu);
          if (!reaped) {
            ::kill(-pid, SIGKILL);
            signalOne(handle, pid, SIGKILL);  // in case it moved itself to another group
          }
        }
        leftovers.killCgroup();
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
    enum { kOut, kErr, kIn, kWake, kExit };
    pollfd fds[5] = {{outRead.fd, POLLIN, 0},
                     {stderrRead.fd, POLLIN, 0},
                     {inWrite.fd, POLLOUT, 0},
                     {graceEnd ? -1 : wake.fd, POLLIN, 0},  // poll skips negative descriptors
                     {watchExit ? handle.fd : -1, POLLIN, 0}};
    if (::poll(fds, 5, timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[kExit].revents & (POLLIN | POLLHUP | POLLERR)) {
      // What the leftovers wrote before the kill is still read, for the grace time at most.
      watchExit = false;
      leftovers.finish();
      if (!graceEnd) graceEnd = std::chrono::steady_clock::now() + kProcessGraceAfterEnd;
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
  // Waits for the end without reaping, so that a cancel meanwhile still finds the group.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  int status = 0;
  {
    std::lock_guard lock(reapMu);
    reaped = true;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  forgetOwned(pid);
  registration = CancelRegistration{};  // waits for a callback still running
  leftovers.finish();
  if (subreaping) reapOrphans();
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (ended) {
    result.contextEnded = true;
    result.error = ctx->deadlineExceeded() ? Error{"timeout"} : ctx->err();
  }
  return result;
}

}  // namespace tarnu::core
