#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "app/shell.h"
#include "core/context.h"
#include "update/update.h"

namespace tarnu::app {

// The product word of the package key.
inline constexpr const char* kUpdateProduct = "fernwartung";

// When update attempts run and how long each step may take; tests shorten them.
struct UpdateTimings {
  std::chrono::milliseconds startupLimit{std::chrono::seconds(8)};
  std::chrono::milliseconds periodicLimit{std::chrono::seconds(120)};
  std::chrono::milliseconds interval{std::chrono::hours(6)};
  std::chrono::milliseconds downloadLimit{std::chrono::seconds(300)};
  // Between ending the session and starting the new program.
  std::chrono::milliseconds relaunchPause{400};
};

// What update attempts need of the program around them.
struct UpdateHost {
  std::shared_ptr<update::Client> updater;
  UpdateTimings timings;
  std::string relay;
  std::shared_ptr<Shell> shell;
  // A supporter is connected or a question is open: nobody is interrupted for an update.
  std::function<bool()> busy;
  // Ends the session before the new program starts, and waits for it.
  std::function<void()> end;
  // Connects again after a relaunch that failed: this program goes on.
  std::function<void()> resume;
  std::function<void(const std::string& line)> log;
};

// Removes the installation an update replaced, now that the program that replaced it runs.
void forgetPrevious(const UpdateHost& host);

// Said once when the package manager updates the program.
inline constexpr const char* kPackageManagerUpdates =
    "update check: installed by the package manager, which updates this program";

// True when the package manager updates this program: that is said once, and no attempt runs.
bool leftToPackageManager(const UpdateHost& host);

// One attempt: check, download and install within `limit`, then end the session, start the new
// program and quit. A relaunch that fails puts the replaced installation back and resumes the
// session: this program goes on. True when the program is quitting for the update.
bool tryUpdate(const core::ContextPtr& ctx, const UpdateHost& host,
               std::chrono::milliseconds limit);

// An attempt every `timings.interval` until ctx ends or an attempt quits the program.
void updateLoop(const core::ContextPtr& ctx, const UpdateHost& host);

// TARNU_NO_UPDATE set and not empty.
bool updatesDisabled();

// One line to standard error, with the date and time in front.
void logLine(const std::string& line);

}  // namespace tarnu::app
