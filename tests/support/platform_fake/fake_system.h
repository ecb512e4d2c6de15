/*
 * Answers each query with the current value of a public field, so a change made by the test shows
 * in the next call. Nothing is locked, so set the fields before other threads ask.
 */
#pragma once

#include <optional>
#include <string>

#include "platform/system.h"

namespace tarnu::platform {

// A machine and user made up by the test.
class FakeSystem final : public System {
 public:
  std::string host = "test-host";
  std::string user = "tester";
  unsigned uid = 1000;
  // Empty until the test sets them, so by default the callers meet a user without these folders.
  std::optional<std::string> home;
  std::optional<std::string> config;
  std::optional<std::string> downloads;
  std::string temp = "/tmp";
  std::string executable = "/usr/bin/tarnu-test";

  std::string hostName() const override { return host; }
  std::string userName() const override { return user; }
  unsigned effectiveUid() const override { return uid; }
  std::optional<std::string> homeDir() const override { return home; }
  std::optional<std::string> configDir() const override { return config; }
  std::optional<std::string> downloadDir() const override { return downloads; }
  std::string tempDir() const override { return temp; }
  std::string executablePath() const override { return executable; }
};

}  // namespace tarnu::platform
