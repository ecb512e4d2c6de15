#pragma once

#include <string>

#include "core/error.h"

namespace tarnu::core {

Result<std::string> readWholeFile(const std::string& path);

// Creates the folder and its missing parents with mode 0700.
Result<> makePrivateDirs(const std::string& path);

// Writes the file through a fresh temporary file in the same folder and a rename, so readers
// see the old or the new content, never half of it. The new file gets `mode`.
Result<> writeFileAtomic(const std::string& path, std::string_view data, unsigned mode);

// True when path is a real folder (not a link) owned by this user and not writable by others.
bool isPrivateDir(const std::string& path);

}  // namespace tarnu::core
