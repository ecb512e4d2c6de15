#pragma once

#include <functional>
#include <string>

#include "core/error.h"
#include "update/archive.h"

// How the running installation is found, replaced and started anew, for both kinds of
// installation, so that each can be exercised on any machine.
namespace tarnu::update {

enum class Platform {
  kDarwin,  // an ".app" bundle, unpacked with `ditto`, started with `open -n`
  kLinux,   // an installation folder, unpacked in-process, started directly
};

Platform hostPlatform();

// The file that marks the folder holding the program as an installation folder on Linux.
inline constexpr const char* kInstallationMarker = ".tarnu-installation";

// The running program's path as it was when the process started; a later rename of its folder
// does not change it.
core::Result<std::string> startExecutable();

// The installation the executable belongs to: the ".app" bundle around it, or on Linux the folder
// holding it when that folder carries the marker; otherwise the executable itself after
// resolving links, or "" when they cannot be resolved.
std::string installationOf(Platform platform, const std::string& executable);

using RenameFn = std::function<int(const char* from, const char* to)>;

// Replaces the installation at `target` with the one in `archive` by two renames in the same
// parent folder, putting the old one back when the second fails. Should that fail too, the
// folder holding the old installation is kept and the error names it.
core::Result<> installInto(Platform platform, const Archive& archive, const std::string& target,
                           const RenameFn& rename = ::rename);

// Starts the installation at `target` anew after one second; `program` is the executable's name
// inside an installation folder.
core::Result<> relaunchFrom(Platform platform, const std::string& target,
                            const std::string& program);

// Unpacks a zip archive into `dir`, refusing absolute paths, "..", links that point out of the
// folder or that are followed while extracting, and anything but files, folders and links.
// The archive is read through `fd` from its start.
core::Result<> extractZip(int fd, const std::string& dir);
// The same for the archive at `path`.
core::Result<> extractZip(const std::string& path, const std::string& dir);

}  // namespace tarnu::update
