#include "platform/system.h"

#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace tarnu::platform {

std::string PosixSystem::hostName() const {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string PosixSystem::userName() const {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return "";
  return found->pw_name;
}

unsigned PosixSystem::effectiveUid() const { return geteuid(); }

std::optional<std::string> PosixSystem::homeDir() const {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return home;
}

std::string PosixSystem::tempDir() const {
  const char* tmp = std::getenv("TMPDIR");
  return tmp == nullptr || *tmp == '\0' ? "/tmp" : tmp;
}

std::optional<std::string> userDirFromFile(std::string_view text, std::string_view key,
                                           const std::optional<std::string>& home) {
  std::optional<std::string> found;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.starts_with("=")) continue;
    line.remove_prefix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.starts_with("\"")) continue;
    line.remove_prefix(1);
    std::string value;
    if (line.starts_with("$HOME") && (line.size() == 5 || line[5] == '/' || line[5] == '"')) {
      if (!home) continue;
      value = *home;
      line.remove_prefix(5);
    } else if (!line.starts_with("/")) {
      continue;
    }
    bool closed = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '"') {
        closed = true;
        break;
      }
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      value += line[i];
    }
    if (closed && !value.empty()) found = value;
  }
  return found;
}

}  // namespace tarnu::platform
