/*
 * Keeps a temporary file and its descriptor under one owner: release() closes and unlinks, and a
 * move empties the source so that this happens only once.
 */
#include "update/archive.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <utility>

#include "core/files.h"

namespace tarnu::update {

core::Result<Archive> Archive::open(const std::string& path) {
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return core::fail(core::fsError("open", path, errno));
  return Archive(path, fd);
}

Archive::Archive(Archive&& other) noexcept
    : path_(std::exchange(other.path_, {})), fd_(std::exchange(other.fd_, -1)) {}

Archive& Archive::operator=(Archive&& other) noexcept {
  // On self-assignment, release() would delete the file being kept.
  if (this != &other) {
    release();
    path_ = std::exchange(other.path_, {});
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Archive::~Archive() { release(); }

void Archive::release() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
  fd_ = -1;
  path_.clear();
}

}  // namespace tarnu::update
