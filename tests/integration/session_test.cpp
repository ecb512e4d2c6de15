#include <sys/stat.h>

#include <regex>

#include "integration/session_fixture.h"

namespace tarnu::testing {
namespace {

using agentcore::State;

TEST_F(SessionFixture, FirstStartRegistersWithNewSecretAndPrivateIdentityFile) {
  start();
  auto link = agent();
  ASSERT_TRUE(link);
  auto hello = nextOfType(link, "hello");
  ASSERT_TRUE(hello);
  ASSERT_TRUE(hello->hello);
  auto helloJson = protocol::toJson(*hello).at("hello");
  EXPECT_FALSE(helloJson.contains("code"));
  EXPECT_TRUE(std::regex_match(hello->hello->secret, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(hello->hello->admin, geteuid() == 0 ? "yes" : "prompt");

  ASSERT_TRUE(ui_->waitForPhase("ready"));
  State ready = ui_->lastState();
  EXPECT_EQ(core::dump(agentcore::toJson(ready)),
            "{\"phase\":\"ready\",\"code\":\"" + ready.code + "\"}");
  EXPECT_EQ(core::dump(agentcore::toJson(ui_->states().front())), "{\"phase\":\"connecting\"}");

  struct stat st {};
  ASSERT_EQ(stat(identityPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto file = identityFile();
  EXPECT_EQ(file["secret"], hello->hello->secret);
  EXPECT_EQ(file["code"], ready.code);
  EXPECT_EQ(file["consent_until"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(file.size(), 3u);  // code, secret, consent_until
}

TEST_F(SessionFixture, SecondStartSendsStoredCodeAndGetsSameCode) {
  start();
  ASSERT_TRUE(agent());
  ASSERT_TRUE(ui_->waitForPhase("ready"));
  std::string code = ui_->lastState().code;
  stopAll();

  start();
  auto link = agent();
  auto hello = nextOfType(link, "hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->hello->code, code);
  ASSERT_TRUE(
      ui_->waitFor([&] { return ui_->states().size() >= 5 && ui_->lastState().phase == "ready"; }));
  EXPECT_EQ(ui_->lastState().code, code);
}

TEST_F(SessionFixture, WelcomeWithoutApplicableConsentClearsRememberedConsent) {
  writeIdentity(
      R"({"code":"111222333","secret":")" + std::string(64, 'a') +
      R"(","consent_operator":"Anna","consent_until":"2999-01-01T00:00:00Z","e2e":"eA==","later":1})");
  start();
  ASSERT_TRUE(ui_->waitForPhase("ready"));
  auto file = identityFile();
  EXPECT_EQ(file["secret"], std::string(64, 'a'));
  EXPECT_FALSE(file.contains("consent_operator"));
  EXPECT_FALSE(file.contains("e2e"));
  EXPECT_FALSE(file.contains("later"));
  EXPECT_EQ(file["consent_until"], "0001-01-01T00:00:00Z");
}

TEST_F(SessionFixture, StopWhileReadySaysByeAndEnds) {
  auto session = start();
  auto link = agent();
  ASSERT_TRUE(ui_->waitForPhase("ready"));
  auto begun = std::chrono::steady_clock::now();
  session->Stop();
  auto bye = nextOfType(link, "bye");
  ASSERT_TRUE(bye);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
  EXPECT_TRUE(result());
  EXPECT_EQ(ui_->lastState(), (State{.phase = "ended", .message = "Sitzung beendet."}));
  session->Stop();  // a second stop changes nothing
  EXPECT_EQ(ui_->lastState().phase, "ended");
}

TEST_F(SessionFixture, ReleaseWithoutOperatorReportsNothing) {
  start();
  auto link = agent();
  ASSERT_TRUE(ui_->waitForPhase("ready"));
  auto before = ui_->events();
  protocol::Message release;
  release.type = "release";
  ASSERT_TRUE(link->send(release));
  protocol::Message unknown;
  unknown.type = "surprise";
  ASSERT_TRUE(link->send(unknown));
  // The session is still there and answers a stop normally afterwards.
  sessions_.back()->Stop();
  EXPECT_TRUE(result());
  auto after = ui_->events();
  ASSERT_EQ(after.size(), before.size() + 1);
  EXPECT_EQ(after.back(), "state:ended");
}

struct Failure {
  const char* name;
  relay::Greeting greeting;
  const char* message;
  friend void PrintTo(const Failure& f, std::ostream* os) { *os << f.name; }
};

class FirstReplyFailures : public SessionFixture, public ::testing::WithParamInterface<Failure> {};

TEST_P(FirstReplyFailures, EndInErrorWithStepMessage) {
  relay_->setGreeting(GetParam().greeting);
  start();
  auto r = result();
  EXPECT_FALSE(r);
  EXPECT_EQ(ui_->lastState(), (State{.phase = "error", .message = GetParam().message}));
}

INSTANTIATE_TEST_SUITE_P(Session, FirstReplyFailures,
                         ::testing::Values(Failure{"WrongType", relay::Greeting::kWrongType,
                                                   "Unerwartete Antwort vom Server."},
                                           Failure{"Closed", relay::Greeting::kClose,
                                                   "Unerwartete Antwort vom Server."}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionFixture, UnreachableRelayFailsToConnect) {
  auto listener = protocol::WebSocketListener::listen("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  std::string url = "ws://127.0.0.1:" + std::to_string((*listener)->port());
  listener->reset();  // nothing listens there any more
  start(url);
  EXPECT_FALSE(result());
  EXPECT_EQ(ui_->lastState().message,
            "Verbindung zum Tarnu-Server fehlgeschlagen. Bitte Internetverbindung prüfen.");
}

TEST_F(SessionFixture, StopBeforeWelcomeFailsTheStepAndKeepsIdentity) {
  writeIdentity(R"({"code":"111222333","secret":")" + std::string(64, 'b') +
                R"(","consent_until":"0001-01-01T00:00:00Z"})");
  relay_->setGreeting(relay::Greeting::kSilence);
  auto session = start();
  auto link = agent();
  ASSERT_TRUE(link);
  session->Stop();
  EXPECT_FALSE(result());
  EXPECT_EQ(ui_->lastState().message, "Unerwartete Antwort vom Server.");
  EXPECT_EQ(identityFile()["secret"], std::string(64, 'b'));
}

TEST_F(SessionFixture, ConnectionDroppedLaterIsDisconnected) {
  start();
  auto link = agent();
  ASSERT_TRUE(ui_->waitForPhase("ready"));
  link->drop();
  EXPECT_FALSE(result());
  EXPECT_EQ(ui_->lastState(), (State{.phase = "error", .message = "Verbindung getrennt."}));
}

// A JSON object of exactly n bytes.
std::string paddedMessage(std::size_t n) {
  std::string head = R"({"type":"noise","output":")", tail = "\"}";
  return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

TEST_F(SessionFixture, MessageOfExactlyFourMiBIsAcceptedOneByteMoreCloses1009) {
  start();
  auto link = agent();
  ASSERT_TRUE(ui_->waitForPhase("ready"));
  ASSERT_TRUE(link->sendRaw(paddedMessage(4 * 1024 * 1024), true));
  ASSERT_TRUE(link->sendRaw(paddedMessage(4 * 1024 * 1024 + 1)));
  EXPECT_FALSE(result());
  EXPECT_EQ(ui_->lastState().message, "Verbindung getrennt.");
  ASSERT_TRUE(ui_->waitFor([&] { return link->peerClose().has_value(); }));
  EXPECT_EQ(link->peerClose()->code, 1009);
}

TEST_F(SessionFixture, UnparsableMessageCloses1007) {
  start();
  auto link = agent();
  ASSERT_TRUE(ui_->waitForPhase("ready"));
  ASSERT_TRUE(link->sendRaw(R"({"type":5})"));
  EXPECT_FALSE(result());
  EXPECT_EQ(ui_->lastState().message, "Verbindung getrennt.");
  ASSERT_TRUE(ui_->waitFor([&] { return link->peerClose().has_value(); }));
  EXPECT_EQ(link->peerClose()->code, 1007);
  EXPECT_EQ(link->peerClose()->reason, "failed to unmarshal JSON");
}

TEST_F(SessionFixture, PingWithoutPongEndsSession) {
  keepAlive_ = 100ms;
  pingTimeout_ = 300ms;
  relay_->setReadAfterWelcome(false);
  start();
  EXPECT_FALSE(result());
  EXPECT_EQ(ui_->lastState(), (State{.phase = "error", .message = "Verbindung getrennt."}));
}

TEST_F(SessionFixture, AnsweredPingsKeepSessionAlive) {
  keepAlive_ = 50ms;
  pingTimeout_ = 2s;
  auto session = start();
  ASSERT_TRUE(ui_->waitForPhase("ready"));
  // Several keepalive rounds pass; the session stays ready until stopped.
  EXPECT_FALSE(ui_->waitFor([&] { return ui_->lastState().phase != "ready"; }, 500ms));
  session->Stop();
  EXPECT_TRUE(result());
}

}  // namespace
}  // namespace tarnu::testing
