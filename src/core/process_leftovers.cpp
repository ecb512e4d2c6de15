#include "core/process_leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "core/leftover_scope.h"

namespace tarnu::core {
namespace detail {

bool makePipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  readEnd.fd = fds[0];
  writeEnd.fd = fds[1];
  return true;
}

std::string errnoText(int err) { return std::strerror(err); }

namespace {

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

struct ScopeChoice {
  std::mutex mu;
  std::optional<LeftoverScope> scope;
  std::string cgroupBase;  // where command cgroups are made, with `cgroup`
};
ScopeChoice& scopeChoice() {
  static auto* choice = new ScopeChoice;  // never destroyed: commands may run during exit
  return *choice;
}

}  // namespace

// Through syscall(): the C library's declarations of these lack C linkage for C++ here.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

namespace {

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

}  // namespace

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

void signalOne(const Fd& handle, pid_t pid, int sig) {
  if (handle.fd >= 0) {
    (void)pidfdSignal(handle.fd, sig);
  } else {
    ::kill(pid, sig);
  }
}

namespace {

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

}  // namespace

void reapOrphansIfSubreaper() {
  if (subreaping) reapOrphans();
}

Leftovers::Leftovers(bool wanted) {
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

Leftovers::~Leftovers() {
  if (!dir_.empty()) removeCgroup();
}

void Leftovers::adopt(pid_t child) {
  const std::string text = std::to_string(child);
  if (procs_.fd >= 0 &&
      ::write(procs_.fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
    inCgroup_ = true;
  } else {
    becomeSubreaper();
  }
  procs_.close();
}

void Leftovers::killCgroup() const {
  if (inCgroup_) (void)writeText(killPath_, "1");
}

void Leftovers::finish() {
  if (!wanted() || finished_) return;
  finished_ = true;
  if (inCgroup_) {
    killCgroup();
    removeCgroup();
  } else {
    killMarked(mark_);
  }
}

void Leftovers::removeCgroup() {
  if (removed_) return;
  removed_ = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (::rmdir(dir_.c_str()) != 0 && errno == EBUSY &&
         std::chrono::steady_clock::now() < deadline) {
    killCgroup();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace detail

using detail::becomeSubreaper;
using detail::scopeChoice;
using detail::usableCgroupBase;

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

}  // namespace tarnu::core
