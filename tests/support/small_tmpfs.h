#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tarnu::testing {

// Mounts a tmpfs of `size` (as mount(8) writes it, "1m") on folder, in a mount namespace of the
// calling thread's own: only this thread and the threads it starts from now on see it, and the
// mount goes with the last of them. Needs root; "" when mounted, else why it could not be.
inline std::string mountSmallTmpfs(const std::string& folder, const std::string& size) {
  auto failed = [](const char* what) { return std::string(what) + ": " + std::strerror(errno); };
  if (::unshare(CLONE_NEWNS) != 0) return failed("unshare");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("mount /");
  const std::string options = "size=" + size + ",mode=0700";
  if (::mount("tarnu-small", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    return failed("mount tmpfs");
  }
  return "";
}

// mountSmallTmpfs with every block taken by one file, so that every later write fails with
// "no space left on device" while files can still be opened and created.
inline std::string mountFullTmpfs(const std::string& folder) {
  if (auto cannot = mountSmallTmpfs(folder, "64k"); !cannot.empty()) return cannot;
  const std::string filler = folder + "/.filler";
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return "open " + filler + ": " + std::strerror(errno);
  const std::string block(4096, 'f');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  const int err = errno;
  ::close(fd);
  return err == ENOSPC ? "" : "filling " + folder + ": " + std::strerror(err);
}

}  // namespace tarnu::testing
