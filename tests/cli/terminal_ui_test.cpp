#include "cli/terminal_ui.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

namespace tarnu::cli {
namespace {

using namespace std::chrono_literals;

// A terminal UI writing into a temporary file that the test reads back.
class Screen {
 public:
  Screen() : file_(std::tmpfile()), ui_(std::make_shared<TerminalUI>(file_)) {}
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;
  ~Screen() { std::fclose(file_); }

  TerminalUI& ui() { return *ui_; }
  std::shared_ptr<TerminalUI> shared() { return ui_; }
  std::string text() {
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, file_)) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* file_;
  std::shared_ptr<TerminalUI> ui_;
};

struct PrintableCase {
  const char* name;
  std::string in;
  std::string out;
};

class Printable : public ::testing::TestWithParam<PrintableCase> {};

TEST_P(Printable, DropsWhatSteersTheTerminal) {
  EXPECT_EQ(TerminalUI::printable(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Printable,
    ::testing::Values(PrintableCase{"Plain", "Anna Müller", "Anna Müller"},
                      PrintableCase{"Escape", "Anna\x1b[2J\x1b]0;title\x07", "Anna[2J]0;title"},
                      PrintableCase{"LineBreaks", "Hallo\r\nSitzung beendet.\tx",
                                    "HalloSitzung beendet.x"},
                      PrintableCase{"Nul", std::string("a\0b", 3), "ab"},
                      PrintableCase{"Del",
                                    "a\x7f"
                                    "b",
                                    "ab"},
                      PrintableCase{"C1Csi",
                                    "a\xc2\x9b"
                                    "31mb",
                                    "a31mb"},
                      PrintableCase{"C1Range", "\xc2\x80x\xc2\x9f", "x"},
                      PrintableCase{"NoBreakSpaceKept",
                                    "a\xc2\xa0"
                                    "b",
                                    "a\xc2\xa0"
                                    "b"},
                      PrintableCase{"RightToLeftOverride",
                                    "Anna\xe2\x80\xae"
                                    "gpj.exe",
                                    "Annagpj.exe"},
                      PrintableCase{"Embeddings",
                                    "\xe2\x80\xaa"
                                    "a\xe2\x80\xab"
                                    "b\xe2\x80\xac"
                                    "c\xe2\x80\xad",
                                    "abc"},
                      PrintableCase{"Isolates",
                                    "\xe2\x81\xa6"
                                    "a\xe2\x81\xa7"
                                    "b\xe2\x81\xa8"
                                    "c\xe2\x81\xa9",
                                    "abc"},
                      PrintableCase{"Marks",
                                    "\xe2\x80\x8e"
                                    "a\xe2\x80\x8f",
                                    "a"},
                      PrintableCase{"ZeroWidthJoinerKept",
                                    "a\xe2\x80\x8d"
                                    "b",
                                    "a\xe2\x80\x8d"
                                    "b"},
                      PrintableCase{"EmojiKept", "\xf0\x9f\x91\x8d", "\xf0\x9f\x91\x8d"},
                      PrintableCase{"InvalidUtf8",
                                    "a\x9b"
                                    "b\xe2\x80",
                                    "a\xef\xbf\xbd"
                                    "b\xef\xbf\xbd\xef\xbf\xbd"},
                      PrintableCase{"OverlongEscape", "\xc0\x9b", "\xef\xbf\xbd\xef\xbf\xbd"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TerminalUI, RelaySuppliedNamesAndChatArePrintedWithoutControlCharacters) {
  Screen screen;
  const std::string evil = "Eve\x1b[1A\r\xe2\x80\xae";
  screen.ui().OnChat(agentcore::ChatMsg{core::Timestamp::now(), "supporter", evil, "hi\x1b[2J\n"});
  screen.ui().OnActivity(agentcore::Activity{core::Timestamp::now(), evil, "liest", "\x07"});
  screen.ui().OnState(agentcore::State{.phase = "active", .op = evil, .sas = "123456"});
  screen.ui().OnState(agentcore::State{.phase = "ready",
                                       .code = "12\x1b"
                                               "3456789"});
  std::string text = screen.text();
  for (char c : text) {
    if (c == '\n') continue;
    EXPECT_GE(static_cast<unsigned char>(c), 0x20) << text;
    EXPECT_NE(c, '\x7f');
  }
  EXPECT_EQ(text.find("\xe2\x80\xae"), std::string::npos);
  EXPECT_NE(text.find("Eve[1A: hi[2J"), std::string::npos) << text;
  EXPECT_NE(text.find("Verbunden mit Eve[1A"), std::string::npos) << text;
}

// An answer typed at the very moment the question's deadline fires used to deadlock the asking
// thread and the process-wide deadline thread.
TEST(TerminalUI, AnswerAsTheDeadlineFiresDoesNotDeadlock) {
  Screen screen;
  auto ui = screen.shared();
  auto rounds = std::async(std::launch::async, [ui] {
    agentcore::Question q{.kind = "access", .op = "Anna"};
    for (int i = 0; i < 1500; ++i) {
      auto ctx = core::Context::withTimeout(core::Context::background(), 1ms + (i % 3) * 100us);
      auto deadline = *ctx->deadline();
      std::thread answer([&] {
        while (std::chrono::steady_clock::now() < deadline) {
        }
        ui->onInput("j", [](const std::string&) {});
      });
      (void)ui->Ask(ctx, q);
      answer.join();
    }
  });
  if (rounds.wait_for(120s) != std::future_status::ready) {
    // The deadline thread is stuck: the process cannot end normally any more.
    ADD_FAILURE() << "Ask deadlocked with its deadline";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  // Deadlines elsewhere in the process still fire.
  auto probe = core::Context::withTimeout(core::Context::background(), 10ms);
  EXPECT_TRUE(probe->waitFor(10s));
}

// Every question used to be asked as the access question: a person who allowed "access" again
// locked their own keyboard and mouse without being told.
struct AskCase {
  const char* name;
  agentcore::Question question;
  std::string text;  // everything Ask prints
};
void PrintTo(const AskCase& c, std::ostream* os) { *os << c.name; }

class AskedAs : public ::testing::TestWithParam<AskCase> {};

TEST_P(AskedAs, EachKindSaysWhatItAsks) {
  Screen screen;
  auto over = core::Context::withCancel(core::Context::background());
  over->cancel();  // prints the question and returns at once
  EXPECT_FALSE(screen.ui().Ask(over, GetParam().question));
  EXPECT_EQ(screen.text(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, AskedAs,
    ::testing::Values(
        AskCase{"Access",
                {.kind = "access", .op = "Anna", .sas = "123456", .committed = true},
                "\nAnna möchte auf diesen Computer zugreifen.\n"
                "Sicherheitscode: 123456 (erlauben Sie nur, wenn Ihr Supporter Ihnen genau diesen "
                "Code vorliest)\n"
                "Zugriff erlauben? [j/N] (noch 0 Sekunden)\n"},
        AskCase{"AccessThatReplacesASupporter",
                {.kind = "access",
                 .op = "Ben",
                 .sas = "123456",
                 .committed = true,
                 .notice = "Achtung: Anna hat gerade Zugriff. Wenn Sie erlauben, übernimmt Ben."},
                "\nBen möchte auf diesen Computer zugreifen.\n"
                "Achtung: Anna hat gerade Zugriff. Wenn Sie erlauben, übernimmt Ben.\n"
                "Sicherheitscode: 123456 (erlauben Sie nur, wenn Ihr Supporter Ihnen genau diesen "
                "Code vorliest)\n"
                "Zugriff erlauben? [j/N] (noch 0 Sekunden)\n"},
        AskCase{"Screen",
                {.kind = "screen", .op = "Anna"},
                "\nAnna möchte Ihren Bildschirm sehen, um das Problem besser zu verstehen.\n"
                "Nur ansehen, keine Steuerung\n"
                "Bildschirm teilen? [j/N] (noch 0 Sekunden)\n"},
        AskCase{"Control",
                {.kind = "control", .op = "Anna"},
                "\nAnna möchte Ihre Maus und Tastatur bedienen.\n"
                "Sie können jederzeit selbst eingreifen\n"
                "Steuerung erlauben? [j/N] (noch 0 Sekunden)\n"},
        AskCase{"Lock",
                {.kind = "lock", .op = "Anna"},
                "\nAnna möchte Ihre Maus und Tastatur kurz sperren, damit nichts dazwischenkommt "
                "(z.B. bei Updates).\n"
                "Mit Strg+Alt+Entf heben Sie die Sperre jederzeit auf\n"
                "Die Sperre endet automatisch nach spätestens 15 Minuten\n"
                "Sperren erlauben? [j/N] (noch 0 Sekunden)\n"},
        AskCase{"Command",
                {.kind = "command", .op = "Anna", .command = "apt upgrade", .reason = "Updates"},
                "\nAnna möchte diesen Befehl auf Ihrem Computer ausführen:\n"
                "  apt upgrade\n"
                "Grund: Updates\n"
                "Ausführen? [j/N] (noch 0 Sekunden)\n"},
        // As in the window, a kind it does not know is a command, never an access question.
        AskCase{"UnknownKindWithoutReason",
                {.kind = "toString", .op = "Anna", .command = "ls"},
                "\nAnna möchte diesen Befehl auf Ihrem Computer ausführen:\n"
                "  ls\n"
                "Ausführen? [j/N] (noch 0 Sekunden)\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnu::cli
