#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <string>

#include "agentcore/session.h"
#include "console/console.h"
#include "core/files.h"
#include "e2e/e2e.h"
#include "platform/linux/linux.h"
#include "relay/relay_server.h"
#include "support/platform_fake/fake_bridge.h"
#include "support/platform_fake/fake_desktop_actions.h"
#include "support/recording_ui.h"
#include "support/scoped.h"
#include "support/sealed_exec.h"

namespace tarnu::testing {

using namespace std::chrono_literals;

// A relay on 127.0.0.1, a recording UI and a private identity folder per test.
class SessionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = relay::RelayServer::start({});
    ASSERT_TRUE(started) << started.error().message;
    relay_ = std::move(*started);
    ui_ = std::make_shared<RecordingUI>();
  }
  void TearDown() override {
    stopAll();
    relay_.reset();
  }

  agentcore::SessionEnv env() {
    agentcore::SessionEnv e{platform::linuxSystem(), bridge_, actions_, dir_, {}, kept_};
    e.timings.toolTimeout = toolTimeout_;
    e.timings.askTimeout = askTimeout_;
    e.timings.connectTimeout = 5s;
    e.timings.keepAliveInterval = keepAlive_;
    e.timings.pingTimeout = pingTimeout_;
    return e;
  }

  // Starts a session against the relay (or url) on a task of its own.
  std::shared_ptr<agentcore::Session> start(std::string url = {}) { return startWith(env(), url); }
  std::shared_ptr<agentcore::Session> startWith(const agentcore::SessionEnv& e,
                                                std::string url = {}) {
    auto session = agentcore::Session::New(url.empty() ? relay_->url() + "/" : url, ui_, e);
    runs_.push_back(
        std::async(std::launch::async, [session, ctx = app_] { return session->Run(ctx); }));
    sessions_.push_back(session);
    return session;
  }

  // The result of the last started session's Run, waiting generously.
  core::Result<> result() {
    auto& run = runs_.back();
    if (run.wait_for(30s) != std::future_status::ready) return core::fail("Run did not end");
    return run.get();
  }

  std::shared_ptr<relay::Link> agent() {
    auto link = relay_->nextAgent(core::Context::withTimeout(core::Context::background(), 20s));
    EXPECT_TRUE(link) << "no agent connected";
    return link ? *link : nullptr;
  }

  core::Result<protocol::Message> nextOfType(const std::shared_ptr<relay::Link>& link,
                                             const std::string& type) {
    return link->nextOfType(core::Context::withTimeout(core::Context::background(), 20s), type);
  }

  std::string identityPath() const { return dir_ + "/agent.json"; }
  core::Json identityFile() const {
    auto text = core::readWholeFile(identityPath());
    return text ? core::parse(*text).value_or(core::Json()) : core::Json();
  }
  void writeIdentity(const std::string& json) {
    ASSERT_TRUE(core::writeFileAtomic(identityPath(), json, 0600));
  }

  void stopAll() {
    for (auto& s : sessions_) s->Stop();
    for (auto& r : runs_) {
      if (r.valid()) r.wait_for(30s);
    }
    sessions_.clear();
    runs_.clear();
  }

  TempDir tmp_{"tarnu-session"};
  const std::string dir_ = tmp_.path();
  std::unique_ptr<relay::RelayServer> relay_;
  std::shared_ptr<RecordingUI> ui_;
  core::ContextPtr app_ = core::Context::withCancel(core::Context::background());
  std::chrono::milliseconds keepAlive_ = 25s;
  std::chrono::milliseconds pingTimeout_ = 15s;
  std::chrono::milliseconds askTimeout_ = 110s;
  std::chrono::milliseconds toolTimeout_ = 80s;
  std::shared_ptr<platform::FakeDesktopActions> actions_ =
      std::make_shared<platform::FakeDesktopActions>();
  std::shared_ptr<platform::FakeBridge> bridge_ = std::make_shared<platform::FakeBridge>();
  // One per test, as one per process: sessions started in a test resume each other's keys.
  std::shared_ptr<agentcore::KeptCrypto> kept_ = std::make_shared<agentcore::KeptCrypto>();
  std::vector<std::shared_ptr<agentcore::Session>> sessions_;
  std::vector<std::future<core::Result<>>> runs_;
};

// A registered session and consoles that claim it.
class ClaimFixture : public SessionFixture {
 protected:
  // Starts a session and waits until it is registered; returns its code.
  std::string ready() {
    start();
    link_ = agent();
    EXPECT_TRUE(ui_->waitForPhase("ready"));
    return ui_->lastState().code;
  }
  std::unique_ptr<console::Console> console() {
    auto c = console::Console::connect(core::Context::withTimeout(core::Context::background(), 10s),
                                       relay_->url());
    EXPECT_TRUE(c);
    return c ? std::move(*c) : nullptr;
  }
  static core::ContextPtr deadline(std::chrono::seconds s = 30s) {
    return core::Context::withTimeout(core::Context::background(), s);
  }
  void allowAll() {
    ui_->setAnswer([](const core::ContextPtr&, const agentcore::Question&) { return true; });
  }
  // A console whose claim of `code` was allowed.
  std::unique_ptr<console::Console> claimed(const std::string& code, const std::string& name) {
    auto c = console();
    auto claim = c->claim(deadline(), code, name);
    EXPECT_TRUE(claim && claim->allowed);
    return c;
  }
  // A session with `e`, registered; its code in code_.
  void registerWith(const agentcore::SessionEnv& e) {
    session_ = startWith(e);
    link_ = agent();
    ASSERT_TRUE(ui_->waitForPhase("ready"));
    code_ = ui_->lastState().code;
  }
  // The same, with every question allowed and Anna's claim granted; her console in anna_.
  void grantWith(const agentcore::SessionEnv& e) {
    registerWith(e);
    if (HasFatalFailure()) return;
    allowAll();
    anna_ = claimed(code_, "Anna");
  }
  // Anna's command and its reply; a failed exchange counts as a failure of the test.
  console::Console::Reply run(const std::string& tool, const core::StringMap& args = {}) {
    auto reply = anna_->exec(deadline(), tool, args);
    EXPECT_TRUE(reply) << (reply ? "" : reply.error().message);
    return reply ? *reply : console::Console::Reply{};
  }
  // A claim that shows its key at once, as consoles before the promise sent it.
  protocol::Message plainClaim(const std::string& id, const std::string& key) {
    protocol::Message m;
    m.type = "claim_request";
    m.id = id;
    m.op = "Anna";
    m.key = key;
    return m;
  }
  // A claim that promises the key `promised` and shows it only once the agent's key is in.
  protocol::Message committedClaim(const std::string& id, const std::string& promised) {
    protocol::Message m;
    m.type = "claim_request";
    m.id = id;
    m.op = "Anna";
    m.keyCommit = *e2e::KeyCommitment(promised, m.op);
    return m;
  }
  // A claim as consoles send it: Anna promises the key of `keys` and reveals it right behind
  // the claim, without waiting for the agent's key.
  void sendClaim(const std::string& id, const e2e::KeyPair& keys = *e2e::NewKeyPair()) {
    ASSERT_TRUE(link_->send(committedClaim(id, keys.Public())));
    protocol::Message reveal;
    reveal.type = "claim_reveal";
    reveal.id = id;
    reveal.key = keys.Public();
    ASSERT_TRUE(link_->send(reveal));
  }
  // The next claim response exactly as the agent wrote it.
  core::Result<std::string> rawResponse() {
    auto text = link_->next(deadline());
    while (text && text->find("\"claim_response\"") == std::string::npos)
      text = link_->next(deadline());
    return text;
  }
  std::shared_ptr<relay::Link> link_;
  std::shared_ptr<agentcore::Session> session_;
  std::string code_;
  std::unique_ptr<console::Console> anna_;
};

}  // namespace tarnu::testing
