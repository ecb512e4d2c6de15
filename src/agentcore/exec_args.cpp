#include "agentcore/exec_args.h"

#include <optional>

namespace tarnu::agentcore {

core::StringMap openedArgs(const std::string& payload) {
  // A file chunk's arguments hold a megabyte of Base64: read them without a tree when they
  // are all strings, as they always are.
  if (auto members = core::rawMembers(payload)) {
    std::optional<core::StringMap> flat;
    for (const auto& [key, raw] : *members) {
      if (key != "args") continue;
      flat.reset();
      auto inner = core::rawMembers(raw);
      if (!inner) break;
      flat.emplace();
      for (const auto& [name, value] : *inner) {
        auto text = core::decodeString(value);
        if (!text) {
          flat.reset();
          break;
        }
        (*flat)[name] = std::move(*text);
      }
      if (!flat) break;
    }
    if (flat) return std::move(*flat);
  }
  core::StringMap args;
  if (auto parsed = core::parse(payload)) {
    (void)core::JsonReader(*parsed).stringMembers("args", args);
  }
  return args;
}

}  // namespace tarnu::agentcore
