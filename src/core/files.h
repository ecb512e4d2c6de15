#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnu::core {

// A file system error worded like "open /x/y: no such file or directory".
std::string fsError(std::string_view op, const std::string& path, int err);

// Owns one file descriptor and closes it on every way out.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  ~UniqueFd();
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and reports the close's own error (a write may only fail here).
  Result<> close(const std::string& path);

 private:
  int fd_;
};

// The path with repeated separators, "." and resolvable ".." elements removed, lexically;
// "." for an empty path.
std::string cleanPath(std::string_view path);
// The last element of a path: trailing slashes are ignored, "" gives "." and "///" gives "/".
std::string baseName(std::string_view path);

Result<std::string> readWholeFile(const std::string& path);

// Creates the folder and its missing parents with `mode`; an existing folder is fine.
Result<> makeDirs(const std::string& path, unsigned mode);
// Creates the folder and its missing parents with mode 0700.
Result<> makePrivateDirs(const std::string& path);

// Writes the file through a fresh temporary file in the same folder and a rename, so readers
// see the old or the new content, never half of it. The new file gets `mode`.
Result<> writeFileAtomic(const std::string& path, std::string_view data, unsigned mode);

// True when path is a real folder (not a link) owned by this user and not writable by others.
bool isPrivateDir(const std::string& path);

}  // namespace tarnu::core
