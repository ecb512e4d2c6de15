/*
 * Calls processEntry with made-up command lines and checks the exit code and the exact stderr
 * text, then pins the values windowOptions returns. The runs go through entry, whose session
 * factory fails the test when called, so each of them has to end before a session starts.
 */
#include "app/entry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/files.h"

#include "support/scoped.h"

namespace tarnu::app {
namespace {

agentcore::SessionFactory noSessions() {
  return [](const std::string&,
            std::shared_ptr<agentcore::UI>) -> std::shared_ptr<agentcore::SessionControl> {
    ADD_FAILURE() << "no session may start";
    return nullptr;
  };
}

int entry(std::vector<std::string> args) {
  // The pointers lead into the strings of args, which stays unchanged until processEntry has
  // returned. The null at the end closes the array as in main and is not counted.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return processEntry(static_cast<int>(args.size()), argv.data(), noSessions());
}

TEST(ProcessEntry, HelperEndsAtOnceWithSuccess) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(entry({"tarnu-fernwartung", "--helper", "--service"}), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(ProcessEntry, ServiceIsRefused) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(entry({"tarnu-fernwartung", "--service"}), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "nur unter Windows\n");
}

TEST(ProcessEntry, WithoutDisplayFails) {
  // Both go, so that a test run started from a desktop finds no display either.
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(entry({"tarnu-fernwartung"}), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "cannot open display\n");
}

TEST(WindowOptions, AsTheProductOpensIt) {
  WindowOptions o = windowOptions();
  EXPECT_EQ(o.title, "Tarnu Fernwartung");
  EXPECT_EQ(o.width, 440);
  EXPECT_EQ(o.height, 660);
  EXPECT_EQ(o.minWidth, 320);
  EXPECT_EQ(o.minHeight, 140);
  EXPECT_EQ(o.aboutComment, "Sicherer Fernsupport von Tarnu.");
  EXPECT_EQ(o.startPath, "/index.html");
}

}  // namespace
}  // namespace tarnu::app
