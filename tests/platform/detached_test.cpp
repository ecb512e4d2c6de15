#include "platform/detached.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/scoped.h"

namespace tarnu::platform {
namespace {

TEST(StartDetached, RunsInASessionOfItsOwnWithoutInput) {
  testing::TempDir dir("tarnu-detached");
  std::string out = dir.path() + "/out";
  // Field 6 of /proc/PID/stat is the session id.
  ASSERT_TRUE(startDetached({"/bin/sh", "-c",
                             "{ cut -d' ' -f6 /proc/$$/stat; readlink /proc/$$/fd/0; } > '" + out +
                                 ".tmp' && mv '" + out + ".tmp' '" + out + "'"}));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(out) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in(out);
  std::string sid;
  std::string input;
  ASSERT_TRUE(std::getline(in, sid));
  ASSERT_TRUE(std::getline(in, input));
  EXPECT_NE(std::stol(sid), static_cast<long>(getsid(0)));
  EXPECT_EQ(input, "/dev/null");
}

}  // namespace
}  // namespace tarnu::platform
