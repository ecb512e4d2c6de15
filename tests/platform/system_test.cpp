#include "platform/system.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include "core/process.h"
#include "support/scoped.h"

namespace tarnu::platform {
namespace {

using namespace std::chrono_literals;

// After an update has replaced the program's file, the system names the running executable
// "<path> (deleted)"; a relaunch must still find the new program at the old path.
TEST(HostSystem, ExecutablePathSurvivesTheFileBeingReplaced) {
  testing::TempDir dir("tarnu-exe");
  std::string folder = dir.path() + "/it's here";
  std::filesystem::create_directory(folder);
  std::string exe = folder + "/tarnu-probe";
  std::filesystem::copy_file(TARNU_EXE_PROBE, exe);
  auto result =
      core::runProcess(core::Context::withTimeout(core::Context::background(), 60s), {exe});
  ASSERT_EQ(result.exitStatus, 0) << result.output;
  std::istringstream out(result.output);
  std::string remembered;
  std::string now;
  std::getline(out, remembered);
  std::getline(out, now);
  EXPECT_EQ(now, exe + " (deleted)") << "the probe did not replace itself";
  EXPECT_EQ(remembered, exe);
}

}  // namespace
}  // namespace tarnu::platform
