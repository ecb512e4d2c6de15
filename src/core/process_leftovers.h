// Internal to the process runner: its descriptors, the children it forks and reaps, and what a
// command may leave behind (a cgroup of its own, or its mark under the child subreaper).
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>

namespace tarnu::core::detail {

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

bool makePipe(Fd& readEnd, Fd& writeEnd);
std::string errnoText(int err);

// The environment variable that carries a command's mark.
inline constexpr std::string_view kMarkName = "TARNU_COMMAND";

int pidfdOpen(pid_t pid);
// fork(), with the child's pid registered in the parent before anyone can look for orphans.
pid_t forkOwned();
// Once the runner has reaped the child.
void forgetOwned(pid_t pid);
// Signals one process through its pidfd, which cannot name a later process that got the same id.
void signalOne(const Fd& handle, pid_t pid, int sig);
// As the child subreaper: reaps the orphans that ended meanwhile.
void reapOrphansIfSubreaper();

// What a command may leave behind and how it is ended. Made before the fork.
class Leftovers {
 public:
  explicit Leftovers(bool wanted);
  Leftovers(const Leftovers&) = delete;
  Leftovers& operator=(const Leftovers&) = delete;
  ~Leftovers();

  bool wanted() const { return !mark_.empty(); }
  const std::string& mark() const { return mark_; }

  // In the parent, while the child waits before its exec: the child joins the command's cgroup,
  // or else we become the subreaper its orphans are handed to.
  void adopt(pid_t child);
  // Kills at once what is left in the cgroup; the marked processes are left to finish().
  void killCgroup() const;
  // Kills everything the command left and waits until it is gone.
  void finish();

 private:
  // A cgroup can be removed once its last process is gone, which follows the kill closely.
  void removeCgroup();

  std::string mark_;
  std::string dir_;
  std::string killPath_;  // read by the cancel callback too, so never changed once made
  Fd procs_;
  bool inCgroup_ = false;  // set before any callback exists
  bool finished_ = false;
  bool removed_ = false;
};

}  // namespace tarnu::core::detail
