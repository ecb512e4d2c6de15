#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/json.h"
#include "core/time.h"

namespace tarnu::agentcore {

// The whole visible state of a session; every report carries a complete one.
struct State {
  std::string phase;  // "connecting", "ready", "active", "ended", "error"
  std::string code;
  std::string op;  // JSON "operator"
  std::string message;
  std::int64_t since = 0;  // milliseconds since the Unix epoch
  bool viewing = false;
  bool control = false;
  bool locked = false;
  std::string sas;

  friend bool operator==(const State&, const State&) = default;
};

// One line of the activity feed: the operator's name followed by the text reads as a sentence.
struct Activity {
  core::Timestamp time;
  std::string op;  // JSON "operator", always written
  std::string text;
  std::string detail;
};

struct Question {
  std::string kind;  // "access", "screen", "control", "lock", or a command question
  std::string op;    // JSON "operator"
  std::string command;
  std::string reason;
  std::string sas;
  // The supporter saw the code before the question: the claim promised its key first.
  bool committed = false;
  // What the person must know before answering: that an access question ends another
  // supporter's access. Empty when there is nothing to add.
  std::string notice;
};

inline constexpr std::size_t kChatLimit = 4000;  // bytes per chat line

struct ChatMsg {
  core::Timestamp time;
  std::string from;  // "customer" or "supporter"
  std::string name;
  std::string text;
};

core::Json toJson(const State& s);
core::Json toJson(const Activity& a);
core::Json toJson(const Question& q);
core::Json toJson(const ChatMsg& m);
// Reading ChatMsg back serves the supporter's side of chat_poll.
core::Result<ChatMsg> chatMsgFromJson(const core::Json& j);

// What the session reports to; implemented by the application controller and the terminal.
// Calls arrive from any session task and must be safe under concurrency. OnState, OnActivity and
// OnChat return promptly and never call back into the session.
class UI {
 public:
  virtual ~UI() = default;
  // Blocks until the user answers or ctx ends; true only for an explicit permission.
  virtual bool Ask(const core::ContextPtr& ctx, const Question& q) = 0;
  virtual void OnActivity(const Activity& a) = 0;
  virtual void OnState(const State& s) = 0;
};

// Optional: a UI that can show chat lines.
class ChatUI {
 public:
  virtual ~ChatUI() = default;
  virtual void OnChat(const ChatMsg& m) = 0;
};

}  // namespace tarnu::agentcore
