#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/line_child.h"

namespace tarnu::testing {

// An X server of our own on a free display number (Xvfb picks it), for the object's lifetime.
// display() is empty when the server did not start.
class Xvfb {
 public:
  explicit Xvfb(const std::string& screen = "1440x900x24") {
    for (int attempt = 0; attempt < kServerAttempts && display_.empty(); ++attempt) {
      server_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", screen,
                                               "-nolisten", "tcp", "-noreset"},
                      3, std::chrono::seconds(20));
      if (!server_->line().empty()) display_ = ":" + server_->line();
    }
  }

  const std::string& display() const { return display_; }

 private:
  std::optional<LineChild> server_;
  std::string display_;
};

}  // namespace tarnu::testing
