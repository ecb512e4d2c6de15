// The Linux clipboard through the real xclip, against a private Xvfb server.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "platform/desktop_actions.h"
#include "platform/linux/linux.h"

extern char** environ;

namespace tarnu::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Sets or removes an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class LinuxClipboardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { startXvfb(xvfb_, display_); }
  static void TearDownTestSuite() { stopXvfb(xvfb_); }

  // Xvfb picks a free display itself and writes its number to the pipe once it accepts clients.
  static void startXvfb(pid_t& pid, std::string& display) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    const std::string fd = std::to_string(fds[1]);
    const char* argv[] = {"Xvfb",    "-displayfd", fd.c_str(),   "-nolisten", "tcp",
                          "-screen", "0",          "320x240x24", nullptr};
    int spawned = posix_spawnp(&pid, "Xvfb", &files, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&files);
    ::close(fds[1]);
    ASSERT_EQ(spawned, 0) << "Xvfb could not be started";

    std::string number;
    auto until = std::chrono::steady_clock::now() + 30s;
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char c;
      if (::read(fds[0], &c, 1) != 1) break;
      number += c;
    }
    ::close(fds[0]);
    ASSERT_NE(number.find('\n'), std::string::npos) << "Xvfb did not report its display";
    display = ":" + number.substr(0, number.find('\n'));
  }

  static void stopXvfb(pid_t& pid) {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    pid = -1;
  }

  core::ContextPtr ctx() { return core::Context::withTimeout(core::Context::background(), 30s); }

  static inline pid_t xvfb_ = -1;
  static inline std::string display_;
  ScopedEnv displayEnv_{"DISPLAY", display_.c_str()};
  ScopedEnv waylandEnv_{"WAYLAND_DISPLAY", nullptr};
  std::shared_ptr<DesktopActions> actions_ = linuxDesktopActions("tester");
};

TEST_F(LinuxClipboardTest, WrittenTextStaysOnTheClipboardAfterTheWriteReturns) {
  for (const std::string& text : {std::string("grüße, Welt\nzweite Zeile"), std::string("zwei"),
                                  std::string(100000, 'x') + "ä", std::string()}) {
    auto start = std::chrono::steady_clock::now();
    auto error = actions_->writeClipboard(ctx(), text);
    // The copier's background server must not hold the call until the context ends.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    EXPECT_FALSE(error) << error->message;
    auto read = actions_->readClipboard(ctx());
    EXPECT_FALSE(read.error) << read.error->message;
    EXPECT_EQ(read.text, text);
  }
}

TEST_F(LinuxClipboardTest, WithoutADisplayTheCopiersMessageIsTheError) {
  ScopedEnv noDisplay("DISPLAY", nullptr);
  auto error = actions_->writeClipboard(ctx(), "x");
  ASSERT_TRUE(error);
  EXPECT_THAT(error->message, HasSubstr("exit status 1: "));
  EXPECT_THAT(error->message, HasSubstr("Can't open display"));
  // Only standard output is clipboard text; what xclip says goes into the error.
  auto read = actions_->readClipboard(ctx());
  ASSERT_TRUE(read.error);
  EXPECT_THAT(read.error->message, HasSubstr("exit status 1: "));
  EXPECT_THAT(read.error->message, HasSubstr("Can't open display"));
  EXPECT_EQ(read.text, "");
}

TEST_F(LinuxClipboardTest, EmptyClipboardReadsAsEmptyTextWithoutError) {
  // A fresh server: nobody has ever owned its clipboard.
  pid_t freshPid = -1;
  std::string freshDisplay;
  startXvfb(freshPid, freshDisplay);
  ScopedEnv fresh("DISPLAY", freshDisplay.c_str());
  auto read = actions_->readClipboard(ctx());
  stopXvfb(freshPid);
  EXPECT_FALSE(read.error) << read.error->message;
  EXPECT_EQ(read.text, "");
}

TEST_F(LinuxClipboardTest, WaylandSessionsUseWlClipboard) {
  // No compositor runs here, so wl-paste and wl-copy fail; their message shows they were used
  // although an X display is set as well.
  std::filesystem::path runtime = std::filesystem::temp_directory_path() / "tarnu-wl-runtime";
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  ScopedEnv runtimeDir("XDG_RUNTIME_DIR", runtime.c_str());
  ScopedEnv wayland("WAYLAND_DISPLAY", "tarnu-no-compositor");
  auto read = actions_->readClipboard(ctx());
  ASSERT_TRUE(read.error);
  EXPECT_THAT(read.error->message, HasSubstr("Wayland"));
  EXPECT_EQ(read.text, "");
  auto error = actions_->writeClipboard(ctx(), "x");
  ASSERT_TRUE(error);
  EXPECT_THAT(error->message, HasSubstr("Wayland"));
  std::filesystem::remove_all(runtime);
}

}  // namespace
}  // namespace tarnu::platform
