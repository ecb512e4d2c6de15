#include "agentcore/ui.h"

namespace tarnu::agentcore {

using core::Json;

Json toJson(const State& s) {
  Json j;
  j["phase"] = s.phase;
  core::putNonEmpty(j, "code", s.code);
  core::putNonEmpty(j, "operator", s.op);
  core::putNonEmpty(j, "message", s.message);
  core::putNonZero(j, "since", s.since);
  core::putTrue(j, "viewing", s.viewing);
  core::putTrue(j, "control", s.control);
  core::putTrue(j, "locked", s.locked);
  core::putNonEmpty(j, "sas", s.sas);
  return j;
}

Json toJson(const Activity& a) {
  Json j;
  j["time"] = a.time.rfc3339();
  j["operator"] = a.op;
  j["text"] = a.text;
  core::putNonEmpty(j, "detail", a.detail);
  return j;
}

Json toJson(const Question& q) {
  Json j;
  j["kind"] = q.kind;
  j["operator"] = q.op;
  core::putNonEmpty(j, "command", q.command);
  core::putNonEmpty(j, "reason", q.reason);
  core::putNonEmpty(j, "sas", q.sas);
  core::putTrue(j, "committed", q.committed);
  core::putNonEmpty(j, "notice", q.notice);
  return j;
}

Json toJson(const ChatMsg& m) {
  Json j;
  j["time"] = m.time.rfc3339();
  j["from"] = m.from;
  j["name"] = m.name;
  j["text"] = m.text;
  return j;
}

core::Result<ChatMsg> chatMsgFromJson(const Json& j) {
  ChatMsg m;
  if (!core::JsonReader(j)
           .time("time", m.time)
           .str("from", m.from)
           .str("name", m.name)
           .str("text", m.text)
           .ok()) {
    return core::fail("bad chat line");
  }
  return m;
}

}  // namespace tarnu::agentcore
