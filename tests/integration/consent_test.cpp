// Access that ends, moves to another supporter or resumes: what must not outlive it or repeat.
#include <fcntl.h>
#include <sys/file.h>

#include <fstream>
#include <future>
#include <set>

#include "integration/session_fixture.h"

namespace tarnu::testing {
namespace {

using agentcore::Question;

class ConsentFixture : public ClaimFixture {
 protected:
  bool sawState(const std::string& phase) {
    auto events = ui_->events();
    return std::find(events.begin(), events.end(), "state:" + phase) != events.end();
  }
};

TEST_F(ConsentFixture, GrantAnsweredAfterStopCountsAsRefused) {
  ready();
  auto session = sessions_.back();
  ui_->setAnswer([&](const core::ContextPtr&, const Question&) {
    session->Stop();
    return true;  // the user's click arrives just after the window was closed
  });
  sendClaim("late");
  EXPECT_TRUE(result());
  EXPECT_EQ(ui_->lastState().phase, "ended");
  EXPECT_FALSE(sawState("active"));
  EXPECT_TRUE(ui_->waitForActivity("Zugriff abgelehnt"));
  EXPECT_FALSE(identityFile().contains("consent_operator"));
  EXPECT_FALSE(identityFile().contains("e2e"));
}

TEST_F(ConsentFixture, GrantAnsweredAfterConnectionEndedCountsAsRefused) {
  ready();
  ui_->setAnswer([&](const core::ContextPtr& ctx, const Question&) {
    link_->drop();
    ctx->waitFor(20s);  // the question is withdrawn when the connection is gone
    return true;        // yet a late "yes" comes back
  });
  sendClaim("late");
  EXPECT_FALSE(result());
  EXPECT_EQ(ui_->lastState().phase, "error");
  EXPECT_FALSE(sawState("active"));
  EXPECT_FALSE(identityFile().contains("consent_operator"));
}

TEST_F(ConsentFixture, ReplayedCommandsAfterForcedReconnectAreRefused) {
  std::string code = ready();
  allowAll();
  auto anna = claimed(code, "Anna");
  auto clip = sealedExec(*anna->crypto(), "clip-1", "clip_set", {{"text", "von Anna"}});
  auto chat = sealedExec(*anna->crypto(), "chat-1", "chat_send", {{"text", "Hallo"}});
  for (auto* exec : {&clip, &chat}) {
    auto reply = anna->execRaw(deadline(), *exec);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->error.empty()) << reply->error;
  }
  link_->drop();  // the relay forces a reconnect
  EXPECT_FALSE(result());
  start();
  link_ = agent();
  ASSERT_TRUE(ui_->waitForActivity("Verbindung wiederhergestellt"));

  for (auto* exec : {&clip, &chat}) {
    exec->id += "-again";
    auto replayed = anna->execRaw(deadline(), *exec);
    ASSERT_TRUE(replayed);
    EXPECT_EQ(replayed->error, "e2e: replayed message rejected") << exec->tool;
  }
  EXPECT_EQ(actions_->clipboardWrites(), std::vector<std::string>{"von Anna"});
  EXPECT_EQ(ui_->chats().size(), 1u);
  // The agent's replies go on from its live counter, so the console accepts them.
  auto next = anna->exec(deadline(), "chat_poll", {});
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->output, "null");
}

struct Ending {
  const char* name;
  bool byNewSupporter;  // else by release
  friend void PrintTo(const Ending& e, std::ostream* os) { *os << e.name; }
};

class AccessEnds : public ConsentFixture, public ::testing::WithParamInterface<Ending> {};

TEST_P(AccessEnds, RunningToolIsCancelledAndItsResultSealedForNobody) {
  std::string code = ready();
  allowAll();
  auto anna = claimed(code, "Anna");
  auto slow = sealedExec(*anna->crypto(), "slow", "run_command", {{"command", "sleep 60"}});
  ASSERT_TRUE(link_->send(slow));
  ASSERT_TRUE(ui_->waitForActivity("führt Befehl aus"));
  auto begun = std::chrono::steady_clock::now();
  std::unique_ptr<console::Console> ben;
  if (GetParam().byNewSupporter) {
    ben = claimed(code, "Ben");
  } else {
    protocol::Message release;
    release.type = "release";
    ASSERT_TRUE(link_->send(release));
  }
  auto reply = nextOfType(link_, "result");
  ASSERT_TRUE(reply);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 20s);
  EXPECT_EQ(reply->id, "slow");
  EXPECT_TRUE(reply->sealed.empty());
  EXPECT_EQ(reply->error, "access not granted by customer");
}

INSTANTIATE_TEST_SUITE_P(Consent, AccessEnds,
                         ::testing::Values(Ending{"Release", false}, Ending{"NewSupporter", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConsentFixture, ChatOutboxIsNotHandedToTheNextSupporter) {
  std::string code = ready();
  allowAll();
  auto anna = claimed(code, "Anna");
  auto session = sessions_.back();
  ASSERT_TRUE(session->SendChat("nur für Anna"));
  auto ben = claimed(code, "Ben");
  EXPECT_EQ(ben->exec(deadline(), "chat_poll", {})->output, "null");

  ASSERT_TRUE(session->SendChat("nur für Ben"));
  ASSERT_TRUE(ben->release());
  ASSERT_TRUE(ui_->waitForPhase("ready"));
  auto clara = claimed(code, "Clara");
  EXPECT_EQ(clara->exec(deadline(), "chat_poll", {})->output, "null");
}

}  // namespace
}  // namespace tarnu::testing

namespace tarnu::testing {
namespace {

// Peak resident memory of this process so far, in KiB.
long peakRssKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// What one relay can make the agent hold at once: a thousand commands, each answered, at most
// 64 of them running and the rest refused at once, in bounded memory.
TEST_F(ConsentFixture, ExecFloodIsAnsweredInFullWithAtMost64Running) {
  std::string code = ready();
  allowAll();
  auto anna = claimed(code, "Anna");
  const long before = peakRssKiB();
  constexpr int kSent = 1000;
  for (int i = 0; i < kSent; ++i) {
    // A sender of its own for each, so that arrival order cannot make one look replayed.
    auto exec = sealedExec(*anna->crypto()->Fork(), "flood-" + std::to_string(i), "run_command",
                           {{"command", "sleep 10"}});
    ASSERT_TRUE(link_->send(exec));
  }
  int busy = 0;
  std::set<std::string> answered;
  for (int i = 0; i < kSent; ++i) {
    auto reply = nextOfType(link_, "result");
    ASSERT_TRUE(reply) << "answered: " << i;
    answered.insert(reply->id);
    if (reply->error == agentcore::Session::kTooManyCommands) ++busy;
  }
  const long after = peakRssKiB();
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kSent));
  EXPECT_EQ(busy, kSent - agentcore::Session::kExecLimit);
  // The agent, relay and console share this process; a leak per command would show far beyond.
  EXPECT_LT(after - before, 256 * 1024) << "peak RSS grew from " << before << " KiB to " << after;
  RecordProperty("peak_rss_kib_before", static_cast<int>(before));
  RecordProperty("peak_rss_kib_after", static_cast<int>(after));
  std::printf("peak RSS %ld KiB before the flood, %ld KiB after\n", before, after);
}

// Each command's task used to open its own envelope: tasks that ran out of order refused the
// earlier numbers as replays.
TEST_F(ConsentFixture, CommandsSentBackToBackAreNeverRefusedAsReplays) {
  std::string code = ready();
  allowAll();
  auto anna = claimed(code, "Anna");
  for (int i = 0; i < agentcore::Session::kExecLimit; ++i) {
    ASSERT_TRUE(
        link_->send(sealedExec(*anna->crypto(), "burst-" + std::to_string(i), "clip_get", {})));
  }
  for (int i = 0; i < agentcore::Session::kExecLimit; ++i) {
    auto reply = nextOfType(link_, "result");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->error, "") << reply->id;
    EXPECT_FALSE(reply->sealed.empty()) << reply->id;
  }
}

TEST_F(ConsentFixture, ClaimsBeyondTheQueueAndRepeatsAreRefusedWithoutQuestion) {
  ready();
  std::promise<void> answer;
  auto answered = answer.get_future().share();
  ui_->setAnswer([answered](const core::ContextPtr&, const Question&) {
    answered.wait();
    return false;
  });
  std::vector<e2e::KeyPair> keys;
  for (int i = 0; i < 7; ++i) keys.push_back(*e2e::NewKeyPair());
  for (int i = 0; i < 5; ++i) sendClaim("queued-" + std::to_string(i), keys[i]);
  sendClaim("repeat", keys[1]);
  sendClaim("over-1", keys[5]);
  sendClaim("over-2", keys[6]);
  std::set<std::string> refusedAtOnce;
  for (int i = 0; i < 3; ++i) {
    auto response = nextOfType(link_, "claim_response");
    ASSERT_TRUE(response);
    EXPECT_FALSE(response->allowed);
    refusedAtOnce.insert(response->id);
  }
  EXPECT_EQ(refusedAtOnce, (std::set<std::string>{"repeat", "over-1", "over-2"}));
  // The refusals may overtake the first question on its way to the window; one comes, no more.
  EXPECT_TRUE(ui_->waitFor([&] { return !ui_->questions().empty(); }));
  EXPECT_EQ(ui_->questions().size(), 1u);

  answer.set_value();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(nextOfType(link_, "claim_response"));
  EXPECT_EQ(ui_->questions().size(), 5u);
}

// A home folder that stops answering (here: another writer holding the folder's lock) holds up
// only the saving, never the claims and commands; what was saved last lands once it answers.
TEST_F(ConsentFixture, StuckIdentityFolderHoldsUpNeitherGrantNorCommands) {
  auto e = env();
  e.timings.identitySave = 200ms;  // what an answer waits for the file system
  registerWith(e);
  const std::string code = code_;
  ASSERT_EQ(identityFile().value("code", ""), code);
  core::UniqueFd folder(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.valid());
  ASSERT_EQ(::flock(folder.get(), LOCK_EX), 0);

  allowAll();
  auto anna = claimed(code, "Anna");
  ASSERT_TRUE(anna);
  for (int i = 0; i < 3; ++i) {
    auto reply = anna->exec(deadline(), "run_command", {{"command", "echo " + std::to_string(i)}});
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->output, std::to_string(i) + "\n");
  }
  EXPECT_FALSE(identityFile().contains("consent_operator")) << "nothing could be written yet";

  ASSERT_EQ(::flock(folder.get(), LOCK_UN), 0);
  EXPECT_TRUE(ui_->waitFor([&] { return identityFile().value("consent_operator", "") == "Anna"; }));
}

}  // namespace
}  // namespace tarnu::testing
