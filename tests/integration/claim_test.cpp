#include <regex>

#include "agentcore/permissions.h"
#include "console/console.h"
#include "integration/session_fixture.h"
#include "version/version.h"

namespace tarnu::testing {
namespace {

using agentcore::State;

TEST_F(ClaimFixture, GrantShowsSameSafetyCodeAndRemembersConsent) {
  std::string code = ready();
  allowAll();
  auto anna = console();
  auto claim = anna->claim(deadline(), code, "Anna Muster");
  ASSERT_TRUE(claim) << claim.error().message;
  ASSERT_TRUE(claim->allowed);
  ASSERT_EQ(ui_->questions().size(), 1u);
  auto q = ui_->questions().front();
  EXPECT_EQ(q.kind, "access");
  EXPECT_EQ(q.op, "Anna Muster");
  EXPECT_EQ(q.sas, claim->sas);
  EXPECT_TRUE(std::regex_match(q.sas, std::regex("[0-9]{3} [0-9]{3}")));

  State active = ui_->lastState();
  EXPECT_EQ(active.phase, "active");
  EXPECT_EQ(active.op, "Anna Muster");
  EXPECT_EQ(active.sas, claim->sas);
  EXPECT_EQ(active.code, code);
  EXPECT_NEAR(static_cast<double>(active.since), static_cast<double>(core::nowMillis()), 10000);

  auto file = identityFile();
  EXPECT_EQ(file["consent_operator"], "Anna Muster");
  EXPECT_FALSE(file["e2e"].get<std::string>().empty());
  auto until = core::Timestamp::parse(file["consent_until"].get<std::string>());
  ASSERT_TRUE(until);
  auto ahead = until->point() - std::chrono::system_clock::now();
  EXPECT_GT(ahead, 170s);
  EXPECT_LE(ahead, 180s);

  ASSERT_TRUE(anna->release());
  ASSERT_TRUE(ui_->waitForActivity("hat die Sitzung beendet"));
  ASSERT_TRUE(ui_->waitForPhase("ready"));
  file = identityFile();
  EXPECT_FALSE(file.contains("consent_operator"));
  EXPECT_FALSE(file.contains("e2e"));
  EXPECT_EQ(file["consent_until"], "0001-01-01T00:00:00Z");
}

TEST_F(ClaimFixture, ReportsComeInOrderBeforeTheResponse) {
  bridge_->setPermissions(false, true);
  std::string code = ready();
  allowAll();
  sendClaim("c1");
  auto response = nextOfType(link_, "claim_response");
  ASSERT_TRUE(response);
  EXPECT_TRUE(response->allowed);
  EXPECT_EQ(response->key.size(), 44u);
  std::vector<std::string> tail;
  for (auto& e : ui_->events()) {
    if (e != "state:connecting" && e != "state:ready") tail.push_back(e);
  }
  EXPECT_EQ(tail, (std::vector<std::string>{"question", "answer:true", "state:active",
                                            "activity:Zugriff erlaubt",
                                            "activity:macOS-Freigabe fehlt"}));
  auto activities = ui_->activities();
  EXPECT_EQ(activities[0].detail,
            "Ende-zu-Ende verschlüsselt · Sicherheitscode " + ui_->questions()[0].sas);
  EXPECT_EQ(activities[1].detail, agentcore::kScreenPermissionError);
  EXPECT_EQ(bridge_->prompts(), std::vector<std::string>{"screen"});  // no control prompt after
}

TEST_F(ClaimFixture, UnusableKeyIsRefusedWithoutQuestion) {
  auto e = env();
  e.allowPlainClaims = true;
  registerWith(e);
  for (std::string key :
       {std::string(), std::string("not base64!"), core::base64Encode(std::string(31, 'k'))}) {
    ASSERT_TRUE(link_->send(plainClaim("bad", key)));
    auto text = rawResponse();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "{\"type\":\"claim_response\",\"id\":\"bad\"}\n") << key;
  }
  EXPECT_TRUE(ui_->questions().empty());
  EXPECT_TRUE(ui_->activities().empty());
}

TEST_F(ClaimFixture, UnansweredQuestionTimesOutAsRefusal) {
  askTimeout_ = 300ms;
  ready();
  sendClaim("slow");
  auto text = rawResponse();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\"type\":\"claim_response\",\"id\":\"slow\"}\n");
  ASSERT_EQ(ui_->activities().size(), 1u);
  EXPECT_EQ(ui_->activities()[0].text, "Zugriff abgelehnt");
  EXPECT_EQ(ui_->activities()[0].detail, "");
  EXPECT_EQ(ui_->lastState().phase, "ready");
}

TEST_F(ClaimFixture, SecondClaimWaitsAndGetsFullTimeOfItsOwn) {
  askTimeout_ = 2s;
  ready();
  std::vector<std::chrono::milliseconds> remaining;
  std::mutex mu;
  ui_->setAnswer([&](const core::ContextPtr& ctx, const agentcore::Question&) {
    {
      std::lock_guard lock(mu);
      remaining.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
          *ctx->deadline() - std::chrono::steady_clock::now()));
    }
    ctx->waitFor(800ms);  // the person takes a while, then declines
    return false;
  });
  sendClaim("one");
  sendClaim("two");
  ASSERT_TRUE(ui_->waitFor([&] { return ui_->activities().size() == 2; }));
  std::lock_guard lock(mu);
  ASSERT_EQ(remaining.size(), 2u);
  EXPECT_GT(remaining[1], 1500ms);  // not 2 s minus the first question's 800 ms
  auto events = ui_->events();
  auto first = std::find(events.begin(), events.end(), "question");
  EXPECT_EQ(*std::next(first), "answer:false");  // the second question came after the answer
}

TEST_F(ClaimFixture, NewSupporterReplacesKeysAndName) {
  std::string code = ready();
  allowAll();
  auto anna = console();
  auto first = anna->claim(deadline(), code, "Anna");
  ASSERT_TRUE(first && first->allowed);
  auto ben = console();
  auto second = ben->claim(deadline(), code, "Ben");
  ASSERT_TRUE(second && second->allowed);
  EXPECT_EQ(ui_->lastState().op, "Ben");
  EXPECT_EQ(ui_->lastState().sas, second->sas);
  EXPECT_EQ(identityFile()["consent_operator"], "Ben");
  // The relay no longer hands the first supporter's commands on; and where a relay does, the
  // commands sealed with the first supporter's keys no longer open.
  auto stale = anna->exec(deadline(), "system_info", {});
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->plainError, relay::RelayServer::kNotAttached);
  ASSERT_TRUE(link_->send(sealedExec(*anna->crypto(), "stale", "system_info", {})));
  auto refused = nextOfType(link_, "result");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error, "e2e: authentication failed (tampered or wrong key)");
  auto fresh = ben->exec(deadline(), "run_command", {{"command", "echo ok"}});
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->output, "ok\n");
}

// A claim while someone holds access must not look like the first: it names whom it replaces.
TEST_F(ClaimFixture, ClaimWhileSomeoneHoldsAccessSaysWhomItReplaces) {
  std::string code = ready();
  allowAll();
  auto anna = claimed(code, "Anna");
  auto ben = claimed(code, "Ben");
  ASSERT_EQ(ui_->questions().size(), 2u);
  EXPECT_EQ(ui_->questions()[0].notice, "");
  EXPECT_EQ(ui_->questions()[1].notice,
            "Achtung: Anna hat gerade Zugriff. Wenn Sie erlauben, übernimmt Ben.");
  ASSERT_TRUE(ben->release());
  ASSERT_TRUE(ui_->waitForPhase("ready"));
  auto carl = claimed(code, "Carl");  // nobody holds access any more
  ASSERT_EQ(ui_->questions().size(), 3u);
  EXPECT_EQ(ui_->questions()[2].notice, "");
}

TEST_F(ClaimFixture, ReconnectInsideWindowResumesWithoutQuestion) {
  std::string code = ready();
  allowAll();
  auto anna = console();
  auto claim = anna->claim(deadline(), code, "Anna");
  ASSERT_TRUE(claim && claim->allowed);
  std::int64_t firstSince = ui_->lastState().since;
  std::string storedE2E = identityFile()["e2e"];
  link_->drop();
  EXPECT_FALSE(result());  // the connection broke: consent is kept

  std::this_thread::sleep_for(5ms);  // so that the new since is visibly later
  start();
  ASSERT_TRUE(ui_->waitForActivity("Verbindung wiederhergestellt"));
  State resumed = ui_->lastState();
  EXPECT_EQ(resumed.phase, "active");
  EXPECT_EQ(resumed.op, "Anna");
  EXPECT_EQ(resumed.sas, claim->sas);
  EXPECT_GT(resumed.since, firstSince);
  EXPECT_EQ(ui_->questions().size(), 1u);
  EXPECT_EQ(identityFile()["e2e"], storedE2E);
  auto until = core::Timestamp::parse(identityFile()["consent_until"].get<std::string>());
  EXPECT_GT(until->point() - std::chrono::system_clock::now(), 170s);
}

TEST_F(ClaimFixture, CommittedClaimShowsTheCodeToTheSupporterBeforeTheCustomerAnswers) {
  std::string code = ready();
  std::mutex mu;
  std::string shown;  // what the console printed for the supporter
  std::string whenAsked;
  ui_->setAnswer([&](const core::ContextPtr&, const agentcore::Question& q) {
    std::lock_guard lock(mu);
    whenAsked = shown;
    return q.committed && q.sas == shown;  // a customer who compares
  });
  auto anna = console();
  auto claim = anna->claim(deadline(), code, "Anna", [&](const std::string& sas) {
    std::lock_guard lock(mu);
    shown = sas;
  });
  ASSERT_TRUE(claim) << claim.error().message;
  ASSERT_TRUE(claim->allowed);
  std::lock_guard lock(mu);
  EXPECT_EQ(whenAsked, claim->sas);
  EXPECT_EQ(ui_->lastState().sas, claim->sas);
  auto reply = anna->exec(deadline(), "run_command", {{"command", "echo ok"}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->output, "ok\n");
}

TEST_F(ClaimFixture, BuildThatAllowsKeysShownAtOnceAsksButTheQuestionDoesNotPromiseTheCode) {
  auto e = env();
  e.allowPlainClaims = true;
  registerWith(e);
  const std::string code = code_;
  allowAll();
  auto own = *e2e::NewKeyPair();
  ASSERT_TRUE(link_->send(plainClaim("old", own.Public())));
  auto response = nextOfType(link_, "claim_response");
  ASSERT_TRUE(response);
  ASSERT_TRUE(response->allowed);
  ASSERT_EQ(ui_->questions().size(), 1u);
  EXPECT_FALSE(ui_->questions()[0].committed);
  auto crypto = e2e::Derive(own, response->key, own.Public(), response->key, code, true);
  ASSERT_TRUE(crypto);
  EXPECT_EQ((*crypto)->SAS(), ui_->questions()[0].sas);
  ASSERT_TRUE(link_->send(sealedExec(**crypto, "x1", "run_command", {{"command", "echo ok"}})));
  auto result = nextOfType(link_, "result");
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->error.empty()) << result->error;
  EXPECT_TRUE((*crypto)->Open("run_command", result->sealed, false));
}

// A relay that strips the promise and shows its own key gets no question: only a build that
// explicitly allows such claims asks for them.
TEST_F(ClaimFixture, KeysShownAtOnceAreRefusedWithoutQuestionByDefault) {
  ASSERT_FALSE(env().allowPlainClaims);
  ASSERT_FALSE(version::kAllowPlainClaims);
  registerWith(env());
  allowAll();
  ASSERT_TRUE(link_->send(plainClaim("old", e2e::NewKeyPair()->Public())));
  auto text = rawResponse();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\"type\":\"claim_response\",\"id\":\"old\"}\n");
  EXPECT_TRUE(ui_->questions().empty());
  EXPECT_TRUE(ui_->activities().empty());
  auto promised = console()->claim(deadline(), code_, "Anna");  // the console promises its key
  ASSERT_TRUE(promised);
  EXPECT_TRUE(promised->allowed);
}

// A relay that holds Anna's claim learns her code, then claims again and again with keys of its
// own, withdrawing each claim whose code does not match hers. After three, new claims are
// refused for a while and the person is told; the supporter's console is refused too meanwhile.
TEST_F(ClaimFixture, ClaimsWithdrawnAfterTheirCodeIsShownPauseNewClaims) {
  auto e = env();
  e.timings.claimPause = 1h;  // far beyond the test: the pause is still on when Anna claims
  registerWith(e);
  allowAll();
  for (int i = 0; i < 4; ++i) {
    const std::string id = "grind-" + std::to_string(i);
    const auto relayKeys = *e2e::NewKeyPair();  // fresh each time, or it is a repeat
    ASSERT_TRUE(link_->send(committedClaim(id, relayKeys.Public())));
    auto shown = nextOfType(link_, "claim_key");
    ASSERT_TRUE(shown);
    ASSERT_EQ(shown->id, id);
    protocol::Message withdrawn;  // any key but the promised one
    withdrawn.type = "claim_reveal";
    withdrawn.id = id;
    withdrawn.key = e2e::NewKeyPair()->Public();
    ASSERT_TRUE(link_->send(withdrawn));
    auto response = nextOfType(link_, "claim_response");
    ASSERT_TRUE(response);
    EXPECT_FALSE(response->allowed);
    if (i < 3) {
      EXPECT_TRUE(ui_->activities().empty()) << "three go by without a word, " << i;
    }
  }
  ASSERT_TRUE(ui_->waitForActivity("Verbindungsversuche fehlgeschlagen"));
  ASSERT_EQ(ui_->activities().size(), 1u);
  EXPECT_EQ(ui_->activities()[0].detail, "Neue Anfragen werden 60 Minuten lang abgewiesen.");

  // Anna herself now gets no key shown and no question.
  auto anna = console()->claim(deadline(), code_, "Anna");
  ASSERT_TRUE(anna) << anna.error().message;
  EXPECT_FALSE(anna->allowed);
  EXPECT_TRUE(ui_->questions().empty());
}

// A supporter whose reveal was lost on the way is let in on the next try.
TEST_F(ClaimFixture, ASupporterWhoseRevealWasLostGetsInOnTheNextTry) {
  auto e = env();
  e.timings.revealTimeout = 200ms;
  registerWith(e);
  allowAll();
  for (int i = 0; i < 2; ++i) {
    const protocol::Message m =
        committedClaim("lost-" + std::to_string(i), e2e::NewKeyPair()->Public());
    ASSERT_TRUE(link_->send(m));
    // After the reveal's time ran out; Anna's last response comes first on the agent's side.
    auto response = nextOfType(link_, "claim_response");
    while (response && response->id != m.id) response = nextOfType(link_, "claim_response");
    ASSERT_TRUE(response);
    EXPECT_FALSE(response->allowed);
    auto anna = console()->claim(deadline(), code_, "Anna");
    ASSERT_TRUE(anna) << anna.error().message;
    EXPECT_TRUE(anna->allowed) << i;
  }
}

// A relay in the middle of a committed claim: it sees, drops, swaps, repeats and reorders every
// message, but holds no key of the console or the agent. The customer allows only when the code
// matches the one the supporter's console shows.
struct Tamper {
  const char* name;
  enum Step {
    kSwapConsoleKey,  // promises and reveals the relay's key instead of the console's
    kSwapAgentKey,    // shows the console the relay's key instead of the agent's
    kStripPromise,    // turns the claim into one that shows the relay's key at once
    kRevealOther,     // forwards the promise but reveals another key
    kWithholdReveal,
    kRepeatReveal,
    kRevealFirst,  // the reveal goes ahead of the claim
  } step;
  // Whether the customer sees a question; a repeated reveal may come before or while it shows.
  std::optional<bool> asks;
  friend void PrintTo(const Tamper& t, std::ostream* os) { *os << t.name; }
};

class TamperedClaims : public ClaimFixture, public ::testing::WithParamInterface<Tamper> {};

TEST_P(TamperedClaims, NeverOpenACommandAndTheCodesDiffer) {
  using enum Tamper::Step;
  const Tamper::Step step = GetParam().step;
  auto e = env();
  e.timings.revealTimeout = 400ms;
  registerWith(e);
  const auto consoleKeys = *e2e::NewKeyPair();
  const auto relayKeys = *e2e::NewKeyPair();
  std::mutex mu;
  std::string consoleCode;  // what the supporter reads out
  ui_->setAnswer([&](const core::ContextPtr&, const agentcore::Question& q) {
    std::lock_guard lock(mu);
    return q.sas == consoleCode;
  });
  auto sendClaim = [&](const std::string& key, const std::string& promised) {
    protocol::Message m = plainClaim("c1", key);
    m.keyCommit = *e2e::KeyCommitment(promised, "Anna");
    if (!key.empty()) m.keyCommit.clear();
    ASSERT_TRUE(link_->send(m));
  };
  auto reveal = [&](const std::string& key) {
    protocol::Message m;
    m.type = "claim_reveal";
    m.id = "c1";
    m.key = key;
    ASSERT_TRUE(link_->send(m));
  };
  // The console derives from the key the relay shows it; the relay's own session with the agent
  // from the agent's key, whenever the relay holds the private half of the console-side key.
  auto consoleSees = [&](const std::string& agentKey) {
    std::lock_guard lock(mu);
    consoleCode =
        (*e2e::Derive(consoleKeys, agentKey, consoleKeys.Public(), agentKey, code_, true))->SAS();
  };

  const std::string consoleKey = consoleKeys.Public(), relayKey = relayKeys.Public();
  std::string agentKey;
  std::shared_ptr<e2e::Session> relaySession;
  auto relayDerives = [&] {
    relaySession = *e2e::Derive(relayKeys, agentKey, relayKey, agentKey, code_, true);
  };
  if (step == kRevealFirst) reveal(consoleKey);
  if (step == kStripPromise) {
    sendClaim(relayKey, "");
  } else {
    sendClaim("", step == kSwapConsoleKey ? relayKey : consoleKey);
  }
  if (step != kStripPromise) {
    auto shown = nextOfType(link_, "claim_key");
    ASSERT_TRUE(shown);
    agentKey = shown->key;
  }
  switch (step) {
    case kSwapConsoleKey:
      consoleSees(agentKey);
      relayDerives();
      reveal(relayKey);
      break;
    case kSwapAgentKey:
      consoleSees(relayKey);
      reveal(consoleKey);
      break;
    case kStripPromise:
      consoleSees(relayKey);  // the relay must show the console some key
      break;
    case kRevealOther:
      consoleSees(agentKey);
      relayDerives();
      reveal(relayKey);
      break;
    case kWithholdReveal:
    case kRevealFirst:
      consoleSees(agentKey);
      break;
    case kRepeatReveal:
      consoleSees(agentKey);
      // The codes match here: a customer who would allow after a moment, unless the question
      // is taken back.
      ui_->setAnswer([](const core::ContextPtr& ctx, const agentcore::Question&) {
        ctx->waitFor(20s);
        return !ctx->done();
      });
      reveal(consoleKey);
      reveal(consoleKey);
      break;
  }
  auto response = nextOfType(link_, "claim_response");
  ASSERT_TRUE(response);
  EXPECT_FALSE(response->allowed);
  if (GetParam().asks) {
    EXPECT_EQ(ui_->questions().size(), *GetParam().asks ? 1u : 0u);
  }
  for (const auto& q : ui_->questions()) {
    std::lock_guard lock(mu);
    if (step != kRepeatReveal) {
      EXPECT_NE(q.sas, consoleCode);
    }
    EXPECT_EQ(q.committed, step != kStripPromise);
  }
  EXPECT_NE(ui_->lastState().phase, "active");

  // Whatever the relay seals with what it learnt, the agent opens nothing.
  if (!relaySession)
    relaySession = *e2e::Derive(relayKeys, consoleKey, relayKey, consoleKey, code_, true);
  ASSERT_TRUE(link_->send(sealedExec(*relaySession, "x1", "clip_set", {{"text", "pwned"}})));
  auto result = nextOfType(link_, "result");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->error, agentcore::kNotGranted);
  EXPECT_TRUE(actions_->clipboardWrites().empty());
}

INSTANTIATE_TEST_SUITE_P(Claim, TamperedClaims,
                         ::testing::Values(Tamper{"SwapConsoleKey", Tamper::kSwapConsoleKey, true},
                                           Tamper{"SwapAgentKey", Tamper::kSwapAgentKey, true},
                                           Tamper{"StripPromise", Tamper::kStripPromise, false},
                                           Tamper{"RevealOther", Tamper::kRevealOther, false},
                                           Tamper{"WithholdReveal", Tamper::kWithholdReveal, false},
                                           Tamper{"RepeatReveal", Tamper::kRepeatReveal,
                                                  std::nullopt},
                                           Tamper{"RevealFirst", Tamper::kRevealFirst, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct NoResume {
  const char* name;
  const char* welcomeOperator;
  const char* until;
  bool validE2E;
  friend void PrintTo(const NoResume& c, std::ostream* os) { *os << c.name; }
};

class NoResumeCases : public ClaimFixture, public ::testing::WithParamInterface<NoResume> {};

TEST_P(NoResumeCases, ClearsConsentAndIsReady) {
  auto pair = e2e::NewKeyPair();
  auto crypto =
      e2e::Derive(*pair, e2e::NewKeyPair()->Public(), pair->Public(), pair->Public(), "1", false);
  std::string e2eText =
      GetParam().validE2E ? (*crypto)->Export() : core::base64Encode(std::string("{}"));
  writeIdentity(std::string(R"({"secret":")") + std::string(64, 'c') +
                R"(","consent_operator":"Anna","consent_until":")" + GetParam().until +
                R"(","e2e":")" + e2eText + R"("})");
  relay_->setWelcomeOperator(GetParam().welcomeOperator);
  start();
  ASSERT_TRUE(ui_->waitForPhase("ready"));
  EXPECT_TRUE(ui_->activities().empty());
  EXPECT_FALSE(identityFile().contains("consent_operator"));
}

INSTANTIATE_TEST_SUITE_P(
    Claim, NoResumeCases,
    ::testing::Values(NoResume{"WindowOver", "Anna", "2000-01-01T00:00:00Z", true},
                      NoResume{"OtherCapitals", "anna", "2999-01-01T00:00:00Z", true},
                      NoResume{"KeysDoNotImport", "Anna", "2999-01-01T00:00:00Z", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnu::testing
