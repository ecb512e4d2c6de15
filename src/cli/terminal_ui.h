#pragma once

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agentcore/ui.h"

namespace tarnu::cli {

// The session's UI on a terminal: states and activity as German lines, each question worded
// for its kind and answered on standard input, chat lines shown and typed.
class TerminalUI final : public agentcore::UI, public agentcore::ChatUI {
 public:
  explicit TerminalUI(std::FILE* out) : out_(out) {}

  bool Ask(const core::ContextPtr& ctx, const agentcore::Question& q) override;
  void OnActivity(const agentcore::Activity& a) override;
  void OnState(const agentcore::State& s) override;
  void OnChat(const agentcore::ChatMsg& m) override;

  // One line typed by the person: the answer to an open question, otherwise a chat line
  // handed to sendChat.
  void onInput(const std::string& line, const std::function<void(const std::string&)>& sendChat);

  // The text without control characters (C0, DEL, C1) and direction marks, overrides and
  // isolates; invalid UTF-8 becomes U+FFFD.
  static std::string printable(std::string_view text);

  // "123456789" as "123 456 789".
  static std::string groupCode(const std::string& code);

 private:
  void print(const std::string& line);

  std::FILE* out_;
  std::mutex outMu_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool asking_ = false;
  std::optional<std::string> answer_;
};

}  // namespace tarnu::cli
