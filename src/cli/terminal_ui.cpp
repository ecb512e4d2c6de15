/*
 * Shows a session's states, activity, chat and questions as German terminal lines and routes typed
 * lines back. All output passes through print, which filters the text and writes it under outMu_.
 * Ask blocks its thread on cv_ until onInput, called from another thread, stores a line in
 * answer_, or until the context ends. The flag asking_, guarded by mu_ like answer_, decides
 * whether a typed line is an answer or chat.
 */
#include "cli/terminal_ui.h"

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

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

// Decodes one UTF-8 character at text[i]; returns its length, or 0 for an invalid sequence.
std::size_t decodeUtf8(std::string_view text, std::size_t i, char32_t& cp) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  std::size_t len = lead < 0x80           ? 1
                    : (lead >> 5) == 0x6  ? 2
                    : (lead >> 4) == 0xE  ? 3
                    : (lead >> 3) == 0x1E ? 4
                                          : 0;
  // Checked before any continuation byte is read, so a sequence cut off at the end of the text is
  // invalid rather than read past.
  if (len == 0 || i + len > text.size()) return 0;
  // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for lengths 2 to 4. For "ü"
  // (C3 BC), C3 gives 3, and (3 << 6) | 0x3C is U+00FC.
  cp = len == 1 ? lead : lead & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Smallest code point each length may carry, indexed by length. The overlong C0 AF decodes to
  // 0x2F, below 0x80, and is refused; surrogates and values above U+10FFFF are refused too.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Characters that steer the terminal or the reading direction instead of showing something.
bool steers(char32_t cp) {
  // Line feed and tab fall under this as well, so text from the relay cannot begin a terminal line
  // of its own.
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// What a question asks, in the window's words (the lines that hold on a terminal too), and the
// question to answer with j or n.
struct QuestionText {
  std::vector<std::string> lines;
  std::string prompt;
};

// Fields of the question go in unfiltered; Ask sends every line and the prompt through print,
// which filters them.
QuestionText questionText(const agentcore::Question& q) {
  if (q.kind == "access") {
    std::vector<std::string> lines = {q.op + " möchte auf diesen Computer zugreifen."};
    if (!q.notice.empty()) lines.push_back(q.notice);
    if (!q.sas.empty()) {
      lines.push_back(
          "Sicherheitscode: " + q.sas +
          (q.committed ? " (erlauben Sie nur, wenn Ihr Supporter Ihnen genau diesen Code vorliest)"
                       : " (Ihr Supporter sieht ihn erst, nachdem Sie erlaubt haben)"));
    }
    return {lines, "Zugriff erlauben?"};
  }
  if (q.kind == "screen") {
    return {{q.op + " möchte Ihren Bildschirm sehen, um das Problem besser zu verstehen.",
             "Nur ansehen, keine Steuerung"},
            "Bildschirm teilen?"};
  }
  if (q.kind == "control") {
    return {{q.op + " möchte Ihre Maus und Tastatur bedienen.",
             "Sie können jederzeit selbst eingreifen"},
            "Steuerung erlauben?"};
  }
  if (q.kind == "lock") {
    return {{q.op + " möchte Ihre Maus und Tastatur kurz sperren, damit nichts dazwischenkommt "
                    "(z.B. bei Updates).",
             "Mit Strg+Alt+Entf heben Sie die Sperre jederzeit auf",
             "Die Sperre endet automatisch nach spätestens 15 Minuten"},
            "Sperren erlauben?"};
  }
  // Any other kind is a command, as in the window.
  std::vector<std::string> lines = {q.op + " möchte diesen Befehl auf Ihrem Computer ausführen:",
                                    "  " + q.command};
  if (!q.reason.empty()) lines.push_back("Grund: " + q.reason);
  return {lines, "Ausführen?"};
}

}  // namespace

std::string TerminalUI::printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t len = decodeUtf8(text, i, cp);
    if (len == 0) {
      // Only one byte is skipped, so a valid character after a broken lead survives: C3 followed
      // by "A" gives U+FFFD and "A".
      out += kReplacement;
      ++i;
      continue;
    }
    if (!steers(cp)) out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

std::string TerminalUI::groupCode(const std::string& code) {
  std::string out;
  for (std::size_t i = 0; i < code.size(); ++i) {
    // Counts from the left, so a shorter last group stays at the end: "1234567" becomes "123 456
    // 7".
    if (i > 0 && i % 3 == 0) out += ' ';
    out += code[i];
  }
  return out;
}

void TerminalUI::print(const std::string& line) {
  // Lines carry names and chat text from the relay; none of them may steer the terminal.
  std::string safe = printable(line);
  std::lock_guard lock(outMu_);
  std::fprintf(out_, "%s\n", safe.c_str());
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
  // Set before the question is printed, so that an answer typed at once is not sent as chat; the
  // reset drops any earlier answer.
  asking_ = true;
  answer_.reset();
  lock.unlock();
  auto deadline = ctx->deadline();
  // Rounded up, so 29.2 seconds left reads as 30; without a deadline the prompt shows 0.
  long seconds = deadline ? static_cast<long>(std::chrono::ceil<std::chrono::seconds>(
                                                  *deadline - std::chrono::steady_clock::now())
                                                  .count())
                          : 0;
  const QuestionText text = questionText(q);
  print("");
  for (const auto& line : text.lines) print(line);
  print(text.prompt + " [j/N] (noch " + std::to_string(seconds) + " Sekunden)");
  // The callback takes mu_ so that its notification cannot fall between the waiter's check of
  // ctx->done() and its sleep, where it would be lost.
  auto wake = ctx->onCancel([this] {
    std::lock_guard guard(mu_);
    cv_.notify_all();
  });
  lock.lock();
  cv_.wait(lock, [&] { return answer_.has_value() || ctx->done(); });
  // Consent needs exactly "j" or "J" while the context still runs; an empty line, "ja" or an
  // answer that coincides with the end counts as no.
  bool allowed = answer_ && !ctx->done() && (*answer_ == "j" || *answer_ == "J");
  asking_ = false;
  answer_.reset();
  // Unlock before `wake` goes: its destructor waits for a callback that is already running, and
  // that callback needs the lock.
  lock.unlock();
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
  // Called after mu_ is released, so a slow send does not hold up a question that opens meanwhile.
  sendChat(line);
}

}  // namespace tarnu::cli
