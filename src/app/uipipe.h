#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agentcore/ui.h"
#include "core/json.h"

// The line protocol between the window and a privileged service that runs the session on other
// desktop platforms. This platform has no such service; the window only knows how to write.
namespace tarnu::app::uipipe {

struct Msg {
  std::string t;  // "end", "chat", ...
  std::string id;
  std::optional<agentcore::State> state;
  std::optional<agentcore::Activity> activity;
  std::optional<agentcore::ChatMsg> chat;
  std::optional<agentcore::Question> question;
  std::int64_t deadline = 0;  // milliseconds since the Unix epoch
  bool allow = false;
  std::string text;
};

core::Json toJson(const Msg& m);

}  // namespace tarnu::app::uipipe
