#include "platform/detached.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "support/scoped.h"

namespace tarnu::platform {
namespace {

// Starts `/bin/sh -c script` detached with its standard output going to a file and returns the
// lines it wrote, once it is done (waiting generously).
std::vector<std::string> linesOfDetachedShell(const std::string& script) {
  testing::TempDir dir("tarnu-detached");
  std::string out = dir.path() + "/out";
  auto started = startDetached(
      {"/bin/sh", "-c",
       "{ " + script + "; } > '" + out + ".tmp' && mv '" + out + ".tmp' '" + out + "'"});
  EXPECT_TRUE(started) << started.error().message;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(out) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in(out);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(StartDetached, RunsInASessionOfItsOwnWithoutInput) {
  // Field 6 of /proc/PID/stat is the session id.
  auto lines = linesOfDetachedShell("cut -d' ' -f6 /proc/$$/stat; readlink /proc/$$/fd/0");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(std::stol(lines[0]), static_cast<long>(getsid(0)));
  EXPECT_EQ(lines[1], "/dev/null");
}

TEST(StartDetached, DescriptorOpenWithoutCloseOnExecIsNotPassedOn) {
  // F_DUPFD clears close-on-exec; the number is above any the shell takes for itself.
  core::UniqueFd original(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(original.valid());
  core::UniqueFd inherited(::fcntl(original.get(), F_DUPFD, 200));
  ASSERT_GE(inherited.get(), 200);
  ASSERT_EQ(::fcntl(inherited.get(), F_GETFD) & FD_CLOEXEC, 0);
  std::string fd = std::to_string(inherited.get());

  auto lines = linesOfDetachedShell("readlink /proc/$$/fd/" + fd + " || echo closed; " +
                                    "readlink /proc/$$/fd/2 >/dev/null && echo error-kept");
  EXPECT_EQ(lines, (std::vector<std::string>{"closed", "error-kept"}));
}

}  // namespace
}  // namespace tarnu::platform
