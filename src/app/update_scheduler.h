#pragma once

#include <chrono>
#include <functional>
#include <string>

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

// TARNU_NO_UPDATE set and not empty.
bool updatesDisabled();

// One line to standard error, with the date and time in front.
void logLine(const std::string& line);

}  // namespace tarnu::app
