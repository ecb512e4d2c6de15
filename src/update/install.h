#pragma once

#include <functional>
#include <string>

#include "core/error.h"
#include "core/time.h"
#include "update/archive.h"

// How the running installation is found, replaced and started anew, for both kinds of
// installation, so that each can be exercised on any machine.
namespace tarnu::update {

struct Floor;     // update.h
struct Manifest;  // update.h

enum class Platform {
  kDarwin,  // an ".app" bundle, unpacked with `ditto`, started with `open -n`
  kLinux,   // an installation folder, unpacked in-process, started directly
};

// The file that marks the folder holding the program as an installation folder on Linux.
inline constexpr const char* kInstallationMarker = ".tarnu-installation";
// The file beside the program of an installation that a package manager made (make deb): the
// package manager updates it, so the program never replaces itself there.
inline constexpr const char* kPackageMarker = ".tarnu-package";
// The floor's file inside a Linux installation folder.
inline constexpr const char* kFloorFile = ".tarnu-floor";

// The running program's path as it was when the process started; a later rename of its folder
// does not change it.
core::Result<std::string> startExecutable();

// The installation the executable belongs to: the ".app" bundle around it, or on Linux the folder
// holding it when that folder carries the marker; otherwise the executable itself after
// resolving links, or "" when they cannot be resolved.
std::string installationOf(Platform platform, const std::string& executable);

// True when the program at `executable` (links resolved) was installed by a package manager.
bool installedByPackageManager(Platform platform, const std::string& executable);

// Where the floor of the installation at `target` is kept: in the installation folder on Linux
// (kFloorFile), so that a per-user installation keeps it with the program, and beside the bundle
// on macOS (".NAME.app.tarnu-floor"), because a file added inside a bundle breaks its code
// signature. "" when `target` is no installation: nothing there can be updated.
std::string floorPath(Platform platform, const std::string& target);

// Where the installation at `target` that an update replaced is kept until the program that
// replaced it has started: beside it, hidden, and not named like a bundle, so that nothing
// offers it as a program of its own. "" when `target` is no installation.
std::string previousPath(Platform platform, const std::string& target);

// The two steps of a swap that touch the disk, so that tests can fail or record them. Both
// answer 0, or -1 with errno set.
struct DiskOps {
  std::function<int(const char* from, const char* to)> rename = ::rename;
  // Makes the file or folder at `path` and what it names durable (fsync).
  std::function<int(const char* path)> sync = &syncPath;

  static int syncPath(const char* path);
};

// Replaces the installation at `target` with the one in `archive` by two renames in the same
// parent folder: the old one moves to previousPath, the new one into its place, putting the old
// one back when the second fails. Should that fail too, the error names where the old one is.
// Every file and folder of the new installation is on disk before the swap, and the swap before
// this returns; the old one stays until forgetPrevious. The new installation comes with `floor`:
// on Linux it is written into the new folder before the swap, so that the swap replaces program
// and floor in one step and a failed attempt leaves both as they were; on macOS it is written
// beside the bundle right after the swap (prepared before it).
core::Result<> installInto(Platform platform, const Archive& archive, const std::string& target,
                           const Floor& floor, const DiskOps& disk = {});

// Puts the installation kept at previousPath back at `target` and removes the one that replaced
// it: after a relaunch that failed, the installation is again the program that is running.
// The floor beside a bundle stays raised; inside an installation folder it goes with the folder.
core::Result<> restorePrevious(Platform platform, const std::string& target,
                               const DiskOps& disk = {});

// Removes the installation kept at previousPath, if any: called by the program that replaced
// it, once it runs.
core::Result<> forgetPrevious(Platform platform, const std::string& target);

// Holds `manifest` once more against the floor of the installation at `target` (CheckFloor at
// `now`) and installs the archive checked against it with the floor raised to it.
core::Result<> installAccepted(Platform platform, const Archive& archive, const Manifest& manifest,
                               const std::string& target, core::Timestamp now);

// Starts the installation at `target` anew after one second; `program` is the executable's name
// inside an installation folder. Fails, starting nothing, when that program cannot be executed.
core::Result<> relaunchFrom(Platform platform, const std::string& target,
                            const std::string& program);

// Unpacks a zip archive into `dir`, refusing absolute paths, "..", links that point out of the
// folder or that are followed while extracting, and anything but files, folders and links.
// The archive is read through `fd` from its start.
core::Result<> extractZip(int fd, const std::string& dir);
// The same for the archive at `path`.
core::Result<> extractZip(const std::string& path, const std::string& dir);

}  // namespace tarnu::update
