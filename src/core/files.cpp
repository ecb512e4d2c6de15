/*
 * Path and file helpers over POSIX calls. The path functions work on the text alone, while the
 * others report a failed system call as a Result whose message holds the operation, the path and
 * the system's reason; isPrivateDir answers only yes or no. Writing goes through a temporary file
 * that is renamed over the target, so a failure before the rename leaves the old content in place.
 */
#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace tarnu::core {
namespace {

Error sysError(const std::string& op, const std::string& path) {
  return Error{op + " " + path + ": " + std::strerror(errno)};
}

}  // namespace

// Lowers the first letter of the system's text, so ENOENT on open gives "open x: no such file or
// directory"; sysError keeps the capital.
std::string fsError(std::string_view op, const std::string& path, int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return std::string(op) + " " + path + ": " + text;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Result<> UniqueFd::close(const std::string& path) {
  const int fd = fd_;
  // Given up before closing, so the destructor cannot close the same number again after another
  // open has reused it.
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) return fail(fsError("close", path, errno));
  return {};
}

// Symbolic links are not resolved. "/a/../../b" becomes "/b", since ".." cannot climb above the
// root, "../a//./b/" becomes "../a/b", and "a/.." becomes ".".
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// Trailing slashes are dropped first, so "a/b//" gives "b" and "///" gives "/".
std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Result<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sysError("open", path));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The message is built before the descriptor is closed, because close may change errno.
      auto err = sysError("read", path);
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<> makeDirs(const std::string& path, unsigned mode) {
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips a leading slash: "/a/b" yields "/a", then the whole path once
    // no slash is left. Directories that already exist keep their mode.
    pos = path.find('/', pos + 1);
    std::string partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
      return fail(fsError("mkdir", partial, errno));
    }
  }
  // mkdir reports EEXIST for a plain file too, so the final path must still be checked to be a
  // directory.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(fsError("stat", path, errno));
  if (!S_ISDIR(st.st_mode)) return fail("mkdir " + path + ": not a directory");
  return {};
}

Result<> makePrivateDirs(const std::string& path) { return makeDirs(path, 0700); }

Result<> writeFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  std::string dir = ".";
  if (auto slash = path.rfind('/'); slash != std::string::npos) dir = path.substr(0, slash);
  if (dir.empty()) dir = "/";
  // The temporary file shares the target's directory because rename cannot cross file systems.
  std::string tmpl = dir + "/.tmp-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(sysError("create", tmpl));
  std::string tmp(name.data());
  auto abandon = [&](Error err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(err));
  };
  // mkostemp creates the file with mode 0600; fchmod then sets the requested mode, which the umask
  // does not reduce.
  if (::fchmod(fd, mode) != 0) return abandon(sysError("chmod", tmp));
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon(sysError("write", tmp));
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the target name on an
  // incomplete file.
  if (::fsync(fd) != 0) return abandon(sysError("sync", tmp));
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return std::unexpected(sysError("close", tmp));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto err = sysError("rename", path);
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  return {};
}

// lstat makes a symbolic link fail even when it points to a directory. Only write access for group
// and others is ruled out: mode 0755 passes, 0775 does not.
bool isPrivateDir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace tarnu::core
