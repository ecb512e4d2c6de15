/*
 * Turns one message into a JSON object in which only "t" is written unconditionally; an optional
 * part appears when it holds a value, so absent fields cost nothing on the line.
 */
#include "app/uipipe.h"

namespace tarnu::app::uipipe {

core::Json toJson(const Msg& m) {
  core::Json j;
  j["t"] = m.t;
  core::putNonEmpty(j, "id", m.id);
  if (m.state) j["state"] = agentcore::toJson(*m.state);
  if (m.activity) j["activity"] = agentcore::toJson(*m.activity);
  if (m.chat) j["chat"] = agentcore::toJson(*m.chat);
  if (m.question) j["question"] = agentcore::toJson(*m.question);
  core::putNonZero(j, "deadline", m.deadline);
  core::putTrue(j, "allow", m.allow);
  core::putNonEmpty(j, "text", m.text);
  return j;
}

}  // namespace tarnu::app::uipipe
