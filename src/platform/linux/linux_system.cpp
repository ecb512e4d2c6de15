#include <limits.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>

#include "core/files.h"
#include "platform/linux/linux.h"

namespace tarnu::platform {
namespace {

class LinuxSystem final : public PosixSystem {
 public:
  // XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
  std::optional<std::string> configDir() const override {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && *xdg == '/') return xdg;
    auto home = homeDir();
    if (!home) return std::nullopt;
    return *home + "/.config";
  }

  std::optional<std::string> downloadDir() const override {
    if (auto config = configDir()) {
      if (auto text = core::readWholeFile(*config + "/user-dirs.dirs")) {
        if (auto dir = userDirFromFile(*text, "XDG_DOWNLOAD_DIR", homeDir())) return dir;
      }
    }
    auto home = homeDir();
    if (!home) return std::nullopt;
    return *home + "/Downloads";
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

std::shared_ptr<System> linuxSystem() {
  static const auto instance = std::make_shared<LinuxSystem>();
  return instance;
}

void keepOutOfCoreDumps() { ::prctl(PR_SET_DUMPABLE, 0); }

}  // namespace tarnu::platform
