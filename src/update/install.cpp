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
#include "version/version.h"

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
  const char* oldName;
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
    .oldName = "old.app",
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
    .oldName = "old",
    .floorInside = true,
    .isInstallation = &isInstallationFolder,
    .isNewInstallation = &isInstallationFolder,
    .unpack = &unpackInProcess,
};

const Kind& kindOf(Platform platform) {
  return platform == Platform::kDarwin ? kDarwinKind : kLinuxKind;
}

// Removes the folder with everything in it on every way out, unless told to keep it.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  ~RemoveOnExit() {
    std::error_code ignored;
    if (!kept_) fs::remove_all(path_, ignored);
  }
  void keep() { kept_ = true; }

 private:
  std::string path_;
  bool kept_ = false;
};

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

core::Result<> renameWith(const RenameFn& rename, const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0) {
    return core::fail("rename " + from + " " + to + ": " + errnoText(errno));
  }
  return {};
}

// Starts /bin/sh -c script in a session of its own, not waited for.
core::Result<> startShell(const std::string& script) {
  return platform::startDetached({"/bin/sh", "-c", script});
}

}  // namespace

Platform hostPlatform() {
  return std::string_view(version::kOS) == "darwin" ? Platform::kDarwin : Platform::kLinux;
}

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

std::string floorPath(Platform platform, const std::string& target) {
  if (platform == Platform::kDarwin) {
    if (!endsInApp(target)) return "";
    return parentOf(target) + "/." + baseName(target) + ".tarnu-floor";
  }
  return isInstallationFolder(target) ? target + "/" + kFloorFile : "";
}

core::Result<> installInto(Platform platform, const Archive& archive, const std::string& target,
                           const Floor& floor, const RenameFn& rename) {
  const Kind& kind = kindOf(platform);
  if (!kind.isInstallation(target)) return core::fail(kind.notRunningFrom);
  std::string parent = parentOf(target);
  std::string work = parent + "/.tarnu-update-XXXXXX";
  if (!::mkdtemp(work.data())) return core::fail("update: no write access to " + parent);
  RemoveOnExit cleanup(work);

  if (auto unpacked = kind.unpack(archive, work); !unpacked) {
    return core::fail("update: unzip failed: " + unpacked.error().message);
  }
  std::string fresh = findNewInstallation(kind, work);
  if (fresh.empty()) return core::fail(kind.nothingInPackage);

  // The floor is in place before anything is swapped; a file of that name in the package is
  // overwritten. Until the swap the old installation keeps its own floor, so a failed attempt
  // raises nothing and the same version can be tried again.
  std::string preparedFloor = kind.floorInside ? fresh + "/" + kFloorFile : work + "/floor";
  if (auto kept = WriteFloor(preparedFloor, floor); !kept) {
    return core::fail("update: cannot keep the floor: " + kept.error().message);
  }

  std::string old = work + "/" + kind.oldName;
  if (auto moved = renameWith(rename, target, old); !moved) return moved;
  if (auto placed = renameWith(rename, fresh, target); !placed) {
    if (auto restored = renameWith(rename, old, target); !restored) {
      // The work folder now holds the only copy of the installation.
      cleanup.keep();
      return core::fail(placed.error().message + "; " + restored.error().message +
                        "; the old installation is kept in " + old);
    }
    return placed;
  }
  if (!kind.floorInside) {
    // A rename inside the folder the swap just renamed in. Should it fail all the same, the new
    // installation stands and its own version is its floor; the update is not undone for that.
    (void)::rename(preparedFloor.c_str(), floorPath(platform, target).c_str());
  }
  return {};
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
  if (platform == Platform::kDarwin)
    return startShell("sleep 1; open -n " + platform::shellQuote(target));
  std::string executable = isFolder(target) ? target + "/" + program : target;
  return startShell("sleep 1; exec " + platform::shellQuote(executable));
}

core::Result<std::string> Target() {
  auto executable = startExecutable();
  if (!executable) return executable;
  return installationOf(hostPlatform(), *executable);
}

core::Result<> Install(const Archive& archive, const Manifest& manifest) {
  auto target = Target();
  if (!target) return std::unexpected(target.error());
  return installAccepted(hostPlatform(), archive, manifest, *target, core::Timestamp::now());
}

core::Result<> Relaunch() {
  auto target = Target();
  if (!target) return std::unexpected(target.error());
  return relaunchFrom(hostPlatform(), *target, baseName(*startExecutable()));
}

}  // namespace tarnu::update
