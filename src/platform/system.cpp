#include "platform/system.h"

#include <limits.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "core/files.h"

namespace tarnu::platform {
namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

class HostSystem final : public System {
 public:
  std::string hostName() const override {
    char buf[HOST_NAME_MAX + 1] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return "";
    return buf;
  }

  std::string userName() const override {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return "";
    return found->pw_name;
  }

  unsigned effectiveUid() const override { return geteuid(); }

  std::optional<std::string> homeDir() const override {
    std::string home = env("HOME");
    if (home.empty()) return std::nullopt;
    return home;
  }

  std::optional<std::string> configDir() const override {
#ifdef __APPLE__
    auto home = homeDir();
    if (!home) return std::nullopt;
    return *home + "/Library/Application Support";
#else
    std::string xdg = env("XDG_CONFIG_HOME");
    if (!xdg.empty() && xdg.front() == '/') return xdg;
    auto home = homeDir();
    if (!home) return std::nullopt;
    return *home + "/.config";
#endif
  }

  std::optional<std::string> downloadDir() const override {
#ifndef __APPLE__
    if (auto config = configDir()) {
      if (auto text = core::readWholeFile(*config + "/user-dirs.dirs")) {
        if (auto dir = userDirFromFile(*text, "XDG_DOWNLOAD_DIR", homeDir())) return dir;
      }
    }
#endif
    auto home = homeDir();
    if (!home) return std::nullopt;
    return *home + "/Downloads";
  }

  std::string tempDir() const override {
    std::string tmp = env("TMPDIR");
    return tmp.empty() ? "/tmp" : tmp;
  }

  std::string executablePath() const override { return executable_; }

 private:
  // Once the file has been replaced (an update), the link names it with " (deleted)" appended.
  static std::string readExecutable() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }

  const std::string executable_ = readExecutable();
};

}  // namespace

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

std::shared_ptr<System> hostSystem() {
  static const auto instance = std::make_shared<HostSystem>();
  return instance;
}

void keepOutOfCoreDumps() { ::prctl(PR_SET_DUMPABLE, 0); }

}  // namespace tarnu::platform
