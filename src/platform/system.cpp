#include "platform/system.h"

#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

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

std::shared_ptr<System> hostSystem() {
  static const auto instance = std::make_shared<HostSystem>();
  return instance;
}

}  // namespace tarnu::platform
