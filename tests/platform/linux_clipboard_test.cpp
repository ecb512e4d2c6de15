// The Linux clipboard through the real xclip, against a private Xvfb server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "platform/desktop_actions.h"
#include "platform/linux/linux.h"
#include "support/scoped.h"
#include "support/xvfb.h"

namespace tarnu::platform {
namespace {

using namespace std::chrono_literals;
using tarnu::testing::ScopedEnv;
using tarnu::testing::Xvfb;
using ::testing::HasSubstr;

class LinuxClipboardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { xvfb_ = new Xvfb("320x240x24"); }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }

  void SetUp() override { ASSERT_FALSE(xvfb_->display().empty()) << "Xvfb did not start"; }

  core::ContextPtr ctx() { return core::Context::withTimeout(core::Context::background(), 30s); }

  static inline Xvfb* xvfb_ = nullptr;
  ScopedEnv displayEnv_{"DISPLAY", xvfb_->display()};
  ScopedEnv waylandEnv_ = ScopedEnv::unset("WAYLAND_DISPLAY");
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
  ScopedEnv noDisplay = ScopedEnv::unset("DISPLAY");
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
  std::optional<Xvfb> freshServer("320x240x24");
  ASSERT_FALSE(freshServer->display().empty()) << "Xvfb did not start";
  ScopedEnv fresh("DISPLAY", freshServer->display());
  auto read = actions_->readClipboard(ctx());
  freshServer.reset();
  EXPECT_FALSE(read.error) << read.error->message;
  EXPECT_EQ(read.text, "");
}

TEST_F(LinuxClipboardTest, WaylandSessionsUseWlClipboard) {
  // No compositor runs here, so wl-paste and wl-copy fail; their message shows they were used
  // although an X display is set as well.
  std::filesystem::path runtime = std::filesystem::temp_directory_path() / "tarnu-wl-runtime";
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  ScopedEnv runtimeDir("XDG_RUNTIME_DIR", runtime.string());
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
