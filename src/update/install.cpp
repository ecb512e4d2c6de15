#include "update/install.h"

#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/process.h"
#include "platform/desktop_actions.h"
#include "platform/detached.h"
#include "update/update.h"

extern char** environ;

namespace tarnu::update {
namespace {

namespace fs = std::filesystem;

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Read before main runs, while the path still names the program: once an update has moved
// the old installation away, the system reports the moved (and later deleted) file.
core::Result<std::string> readStartExecutable() {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n < 0) return core::fail("readlink /proc/self/exe: " + errnoText(errno));
  return std::string(buffer, static_cast<std::size_t>(n));
}
const core::Result<std::string> kStartExecutable = readStartExecutable();

std::string resolved(const std::string& path) {
  char buffer[PATH_MAX];
  if (!::realpath(path.c_str(), buffer)) return "";
  return buffer;
}

bool isFile(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool isFolder(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool isInstallationFolder(const std::string& path) {
  return isFolder(path) && isFile(path + "/" + kInstallationMarker);
}

std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What differs between the two kinds of installation.
struct Kind {
  const char* notRunningFrom;
  const char* nothingInPackage;
  // The floor lives in the installation (and is written into the new one before the swap), or
  // beside it (prepared before the swap, moved into place after it).
  bool floorInside;
  bool (*isInstallation)(const std::string& path);
  bool (*isNewInstallation)(const std::string& path);
  core::Result<> (*unpack)(const Archive& archive, const std::string& dir);
};

bool endsInApp(const std::string& path) { return path.ends_with(".app"); }

// ditto is a separate program and reads the archive by its path.
core::Result<> unpackWithDitto(const Archive& archive, const std::string& dir) {
  auto result =
      core::runProcess(core::Context::background(), {"ditto", "-x", "-k", archive.path(), dir});
  if (result.error || result.exitStatus != 0) return core::fail(result.output);
  return {};
}

const Kind kDarwinKind{
    .notRunningFrom = "update: not running from an .app bundle",
    .nothingInPackage = "update: package contains no .app",
    .floorInside = false,
    .isInstallation = &endsInApp,
    .isNewInstallation = &endsInApp,
    .unpack = &unpackWithDitto,
};

// From the descriptor the checked archive was written through.
core::Result<> unpackInProcess(const Archive& archive, const std::string& dir) {
  return extractZip(archive.fd(), dir);
}

const Kind kLinuxKind{
    .notRunningFrom = "update: not running from an installation folder",
    .nothingInPackage = "update: package contains no installation folder",
    .floorInside = true,
    .isInstallation = &isInstallationFolder,
    .isNewInstallation = &isInstallationFolder,
    .unpack = &unpackInProcess,
};

const Kind& kindOf(Platform platform) {
  return platform == Platform::kDarwin ? kDarwinKind : kLinuxKind;
}

// Removes the folder with everything in it on every way out.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  ~RemoveOnExit() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }

 private:
  std::string path_;
};

core::Result<> removeTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return core::fail("update: cannot remove " + path + ": " + errnoText(ec.value()));
  return {};
}

// A new work folder beside the installation, in the same file system, so that renames between
// the two are atomic.
core::Result<std::string> makeWorkFolder(const std::string& parent) {
  std::string work = parent + "/.tarnu-update-XXXXXX";
  if (!::mkdtemp(work.data())) return core::fail("update: no write access to " + parent);
  return work;
}

// The last entry in name order that is a new installation, or "".
std::string findNewInstallation(const Kind& kind, const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (kind.isNewInstallation(dir + "/" + *it)) return dir + "/" + *it;
  }
  return "";
}

core::Result<> renameWith(const DiskOps& disk, const std::string& from, const std::string& to) {
  if (disk.rename(from.c_str(), to.c_str()) != 0) {
    return core::fail("rename " + from + " " + to + ": " + errnoText(errno));
  }
  return {};
}

core::Result<> syncWith(const DiskOps& disk, const std::string& path) {
  if (disk.sync(path.c_str()) != 0) return core::fail("sync " + path + ": " + errnoText(errno));
  return {};
}

// Every file and folder in `dir` and `dir` itself; links are on disk with the folder that holds
// them.
core::Result<> syncTree(const DiskOps& disk, const std::string& dir) {
  std::vector<std::string> paths;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto type = it->symlink_status(ec).type();
    if (type == fs::file_type::regular || type == fs::file_type::directory) {
      paths.push_back(it->path().string());
    }
  }
  if (ec) return core::fail("update: cannot read " + dir + ": " + errnoText(ec.value()));
  paths.push_back(dir);
  for (const std::string& path : paths) {
    if (auto synced = syncWith(disk, path); !synced) return synced;
  }
  return {};
}

// Starts /bin/sh -c script in a session of its own, not waited for.
core::Result<> startShell(const std::string& script) {
  return platform::startDetached({"/bin/sh", "-c", script});
}

}  // namespace

core::Result<std::string> startExecutable() { return kStartExecutable; }

std::string installationOf(Platform platform, const std::string& executable) {
  std::string path = executable;
  if (!path.starts_with('/')) {
    if (path.starts_with("./")) path.erase(0, 2);
    path = fs::current_path().string() + "/" + path;
  }
  path = resolved(path);
  if (path.empty()) return path;
  if (platform == Platform::kDarwin) {
    auto at = path.find(".app/");
    if (at != std::string::npos && at > 0) return path.substr(0, at + 4);
    return path;
  }
  std::string folder = parentOf(path);
  return isInstallationFolder(folder) ? folder : path;
}

bool installedByPackageManager(Platform platform, const std::string& executable) {
  if (platform == Platform::kDarwin) return false;
  const std::string path = resolved(executable);
  return !path.empty() && isFile(parentOf(path) + "/" + kPackageMarker);
}

std::string floorPath(Platform platform, const std::string& target) {
  if (platform == Platform::kDarwin) {
    if (!endsInApp(target)) return "";
    return parentOf(target) + "/." + baseName(target) + ".tarnu-floor";
  }
  return isInstallationFolder(target) ? target + "/" + kFloorFile : "";
}

std::string previousPath(Platform platform, const std::string& target) {
  if (!kindOf(platform).isInstallation(target)) return "";
  return parentOf(target) + "/." + baseName(target) + ".previous";
}

int DiskOps::syncPath(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  errno = err;
  return rc;
}

core::Result<> installInto(Platform platform, const Archive& archive, const std::string& target,
                           const Floor& floor, const DiskOps& disk) {
  const Kind& kind = kindOf(platform);
  if (!kind.isInstallation(target)) return core::fail(kind.notRunningFrom);
  std::string parent = parentOf(target);
  std::string previous = previousPath(platform, target);
  // Left by an update whose program never got to remove it; the program that runs now is the
  // one at `target`, so nothing needs it any more.
  if (auto removed = removeTree(previous); !removed) return removed;
  auto work = makeWorkFolder(parent);
  if (!work) return std::unexpected(work.error());
  RemoveOnExit cleanup(*work);

  if (auto unpacked = kind.unpack(archive, *work); !unpacked) {
    return core::fail("update: unzip failed: " + unpacked.error().message);
  }
  std::string fresh = findNewInstallation(kind, *work);
  if (fresh.empty()) return core::fail(kind.nothingInPackage);

  // The floor is in place before anything is swapped; a file of that name in the package is
  // overwritten. Until the swap the old installation keeps its own floor, so a failed attempt
  // raises nothing and the same version can be tried again.
  std::string preparedFloor = kind.floorInside ? fresh + "/" + kFloorFile : *work + "/floor";
  if (auto kept = WriteFloor(preparedFloor, floor); !kept) {
    return core::fail("update: cannot keep the floor: " + kept.error().message);
  }

  // Without this, the swap could reach the disk before the files it swaps in: a power cut in
  // between leaves an installation of empty files.
  if (auto synced = syncTree(disk, fresh); !synced) return synced;
  for (const std::string& folder : {*work, parent}) {
    if (auto synced = syncWith(disk, folder); !synced) return synced;
  }

  if (auto moved = renameWith(disk, target, previous); !moved) return moved;
  if (auto placed = renameWith(disk, fresh, target); !placed) {
    if (auto restored = renameWith(disk, previous, target); !restored) {
      return core::fail(placed.error().message + "; " + restored.error().message +
                        "; the old installation is kept in " + previous);
    }
    return placed;
  }
  // A swap that is not known to be on disk is no update: the program to start is the old one.
  if (auto synced = syncWith(disk, parent); !synced) {
    if (auto restored = restorePrevious(platform, target, disk); !restored) {
      return core::fail(synced.error().message + "; " + restored.error().message);
    }
    return synced;
  }
  if (!kind.floorInside) {
    // A rename inside the folder the swap just renamed in. Should it fail all the same, the new
    // installation stands and its own version is its floor; the update is not undone for that.
    if (::rename(preparedFloor.c_str(), floorPath(platform, target).c_str()) == 0) {
      (void)disk.sync(parent.c_str());
    }
  }
  return {};
}

core::Result<> restorePrevious(Platform platform, const std::string& target, const DiskOps& disk) {
  std::string previous = previousPath(platform, target);
  if (previous.empty()) return core::fail(kindOf(platform).notRunningFrom);
  if (!isFolder(previous)) return core::fail("update: no earlier installation in " + previous);
  auto work = makeWorkFolder(parentOf(target));
  if (!work) return std::unexpected(work.error());
  RemoveOnExit cleanup(*work);  // takes the installation that is put aside with it

  std::string replaced = *work + "/replaced";
  if (auto moved = renameWith(disk, target, replaced); !moved) return moved;
  if (auto placed = renameWith(disk, previous, target); !placed) {
    if (auto back = renameWith(disk, replaced, target); !back) {
      return core::fail(placed.error().message + "; " + back.error().message +
                        "; the old installation is kept in " + previous);
    }
    return placed;
  }
  return syncWith(disk, parentOf(target));
}

core::Result<> forgetPrevious(Platform platform, const std::string& target) {
  std::string previous = previousPath(platform, target);
  if (previous.empty()) return {};
  return removeTree(previous);
}

core::Result<> installAccepted(Platform platform, const Archive& archive, const Manifest& manifest,
                               const std::string& target, core::Timestamp now) {
  // Read again: another copy of the program may have raised it since the check.
  auto floor = ReadFloor(floorPath(platform, target), "");
  if (!floor) return std::unexpected(floor.error());
  if (auto above = CheckFloor(manifest, *floor, now); !above) return above;
  return installInto(platform, archive, target, Raise(*floor, manifest));
}

core::Result<> relaunchFrom(Platform platform, const std::string& target,
                            const std::string& program) {
  // The pause lets this process quit before the new one starts.
  bool bundle = platform == Platform::kDarwin;
  std::string started = bundle || !isFolder(target) ? target : target + "/" + program;
  // Checked while this process can still stay: once the shell runs, it has quit.
  if (::access(started.c_str(), X_OK) != 0) {
    return core::fail("update: cannot start " + started + ": " + errnoText(errno));
  }
  if (bundle) return startShell("sleep 1; open -n " + platform::shellQuote(target));
  return startShell("sleep 1; exec " + platform::shellQuote(started));
}

core::Result<std::string> Target(Platform platform) {
  auto executable = startExecutable();
  if (!executable) return executable;
  return installationOf(platform, *executable);
}

}  // namespace tarnu::update
