#include "cli/terminal_ui.h"

#include <chrono>
#include <ctime>

namespace tarnu::cli {

namespace {

std::string clock(const core::Timestamp& t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t.point());
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M", &tm);
  return buf;
}

}  // namespace

std::string TerminalUI::groupCode(const std::string& code) {
  std::string out;
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (i > 0 && i % 3 == 0) out += ' ';
    out += code[i];
  }
  return out;
}

void TerminalUI::print(const std::string& line) {
  std::lock_guard lock(outMu_);
  std::fprintf(out_, "%s\n", line.c_str());
  std::fflush(out_);
}

void TerminalUI::OnState(const agentcore::State& s) {
  if (s.phase == "connecting") {
    print("Verbinde mit dem Tarnu-Server …");
  } else if (s.phase == "ready") {
    print("Ihr Sitzungscode: " + groupCode(s.code) + "  (nennen Sie ihn Ihrem Supporter)");
  } else if (s.phase == "active") {
    std::string flags;
    if (s.viewing) flags += " · sieht Ihren Bildschirm";
    if (s.control) flags += " · steuert";
    if (s.locked) flags += " · Eingabe gesperrt";
    print("Verbunden mit " + s.op + " · Sicherheitscode " + s.sas + flags);
  } else if (s.phase == "ended" || s.phase == "error") {
    print(s.message.empty() ? s.phase : s.message);
  }
}

void TerminalUI::OnActivity(const agentcore::Activity& a) {
  std::string line = "[" + clock(a.time) + "] " + a.op + " " + a.text;
  if (!a.detail.empty()) line += " — " + a.detail;
  print(line);
}

void TerminalUI::OnChat(const agentcore::ChatMsg& m) {
  print("[" + clock(m.time) + "] " + m.name + ": " + m.text);
}

bool TerminalUI::Ask(const core::ContextPtr& ctx, const agentcore::Question& q) {
  std::unique_lock lock(mu_);
  asking_ = true;
  answer_.reset();
  lock.unlock();
  auto deadline = ctx->deadline();
  long seconds = deadline ? static_cast<long>(std::chrono::ceil<std::chrono::seconds>(
                                                  *deadline - std::chrono::steady_clock::now())
                                                  .count())
                          : 0;
  print("");
  print(q.op + " möchte auf diesen Computer zugreifen.");
  if (!q.sas.empty())
    print("Sicherheitscode: " + q.sas + " (muss mit dem Code Ihres Supporters übereinstimmen)");
  print("Zugriff erlauben? [j/N] (noch " + std::to_string(seconds) + " Sekunden)");
  auto wake = ctx->onCancel([this] {
    std::lock_guard guard(mu_);
    cv_.notify_all();
  });
  lock.lock();
  cv_.wait(lock, [&] { return answer_.has_value() || ctx->done(); });
  bool allowed = answer_ && !ctx->done() && (*answer_ == "j" || *answer_ == "J");
  asking_ = false;
  answer_.reset();
  return allowed;
}

void TerminalUI::onInput(const std::string& line,
                         const std::function<void(const std::string&)>& sendChat) {
  {
    std::lock_guard lock(mu_);
    if (asking_) {
      answer_ = line;
      cv_.notify_all();
      return;
    }
  }
  sendChat(line);
}

}  // namespace tarnu::cli
