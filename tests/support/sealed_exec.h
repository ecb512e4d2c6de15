#pragma once

#include <string>

#include "core/json.h"
#include "e2e/e2e.h"
#include "protocol/message.h"

namespace tarnu::testing {

// An exec message sealed with crypto, as a console would send it.
inline protocol::Message sealedPayload(e2e::Session& crypto, const std::string& id,
                                       const std::string& tool, const core::Json& payload) {
  protocol::Message exec;
  exec.type = "exec";
  exec.id = id;
  exec.tool = tool;
  exec.sealed = crypto.Seal(tool, payload, 0)->text;
  return exec;
}

// The same with the usual payload: string arguments.
inline protocol::Message sealedExec(e2e::Session& crypto, const std::string& id,
                                    const std::string& tool, const core::StringMap& args) {
  core::Json payload;
  payload["args"] = args;
  return sealedPayload(crypto, id, tool, payload);
}

}  // namespace tarnu::testing
