// Which console's commands the relay hands to the agent: only those of the console whose claim
// the agent granted.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "protocol/message.h"
#include "protocol/websocket.h"
#include "relay/relay_server.h"

namespace tarnu::relay {
namespace {

using namespace std::chrono_literals;

core::ContextPtr soon() { return core::Context::withTimeout(core::Context::background(), 20s); }

// One end of a connection to the relay, an agent's or a console's, written and read in JSON.
class RoutingPeer {
 public:
  explicit RoutingPeer(const std::string& url) {
    auto socket = protocol::WebSocket::dial(soon(), url);
    if (!socket) throw std::runtime_error("dial " + url + ": " + socket.error().message);
    socket_ = std::move(*socket);
  }
  void send(const std::string& json) {
    if (!socket_->write(soon(), json)) throw std::runtime_error("write failed: " + json);
  }
  protocol::Message nextOfType(const std::string& type) {
    while (true) {
      auto text = socket_->read(soon());
      if (!text) throw std::runtime_error("nothing of type " + type + ": " + text.error().message);
      if (auto m = protocol::decode(*text); m && m->type == type) return *m;
    }
  }

 private:
  std::shared_ptr<protocol::WebSocket> socket_;
};

// A relay with one agent on it that answers claims as the test says.
class ExecRouting : public ::testing::Test {
 protected:
  void SetUp() override {
    auto relay = RelayServer::start({});
    ASSERT_TRUE(relay) << relay.error().message;
    relay_ = std::move(*relay);
    agent_ = std::make_unique<RoutingPeer>(relay_->url() + "/agent/connect");
    protocol::Message hello;
    hello.type = "hello";
    hello.hello = protocol::Hello{"pc", "linux", "amd64", "u", "prompt", "1.0", "", ""};
    agent_->send(protocol::encode(hello));
    code_ = agent_->nextOfType("welcome").code;
  }
  std::unique_ptr<RoutingPeer> console() {
    return std::make_unique<RoutingPeer>(relay_->url() + "/console/connect");
  }
  // `console` claims; the agent sees the claim and, unless left open, answers it.
  enum class Answer { kOpen, kRefuse, kGrant };
  void claim(RoutingPeer& console, const std::string& id, Answer answer) {
    console.send(R"({"type":"claim","id":")" + id + R"(","code":")" + code_ +
                 R"(","operator":"Anna","key_commit":"c"})");
    EXPECT_EQ(agent_->nextOfType("claim_request").id, id);
    if (answer == Answer::kOpen) return;
    agent_->send(R"({"type":"claim_response","id":")" + id + R"(")" +
                 (answer == Answer::kGrant ? R"(,"allowed":true,"key":"k"})" : "}"));
    EXPECT_EQ(console.nextOfType("claim_response").id, id);
  }

  std::unique_ptr<RelayServer> relay_;
  std::unique_ptr<RoutingPeer> agent_;
  std::string code_;
};

// What the console whose commands must not reach the agent did before.
enum class Stranger {
  kNeverClaimed,
  kClaimStillOpen,
  kClaimRefused,
  kTakenOver,  // granted, then another supporter's claim was granted
  kReleased,
};

constexpr const char* kStrangerNames[] = {"NeverClaimed", "ClaimStillOpen", "ClaimRefused",
                                          "TakenOver", "Released"};
void PrintTo(Stranger s, std::ostream* os) { *os << kStrangerNames[static_cast<int>(s)]; }

class ExecFromStrangers : public ExecRouting, public ::testing::WithParamInterface<Stranger> {};

TEST_P(ExecFromStrangers, IsAnsweredByTheRelayAndNeverReachesTheAgent) {
  auto stranger = console();
  switch (GetParam()) {
    case Stranger::kNeverClaimed:
      break;
    case Stranger::kClaimStillOpen:
      claim(*stranger, "open", Answer::kOpen);
      break;
    case Stranger::kClaimRefused:
      claim(*stranger, "no", Answer::kRefuse);
      break;
    case Stranger::kTakenOver:
      claim(*stranger, "old", Answer::kGrant);
      break;
    case Stranger::kReleased:
      claim(*stranger, "gone", Answer::kGrant);
      stranger->send(R"({"type":"release"})");
      agent_->nextOfType("release");
      break;
  }
  auto anna = console();
  claim(*anna, "granted", Answer::kGrant);
  // As the relay passes it on unread, and with a field that makes the relay read it in full.
  for (const std::string exec :
       {R"({"type":"exec","id":"s1","tool":"clip_set","sealed":"x"})",
        R"({"type":"exec","id":"s2","tool":"clip_set","sealed":"x","args":{}})"}) {
    stranger->send(exec);
    auto answer = stranger->nextOfType("result");
    EXPECT_EQ(answer.error, RelayServer::kNotAttached) << exec;
  }
  // The agent's next command is the one of the console it granted: the relay, which would have
  // written the stranger's commands before it answered them, sent them nowhere.
  anna->send(R"({"type":"exec","id":"a1","tool":"clip_set","sealed":"x"})");
  EXPECT_EQ(agent_->nextOfType("exec").id, "a1");
}

std::string strangerName(const ::testing::TestParamInfo<Stranger>& info) {
  return kStrangerNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Relay, ExecFromStrangers,
                         ::testing::Values(Stranger::kNeverClaimed, Stranger::kClaimStillOpen,
                                           Stranger::kClaimRefused, Stranger::kTakenOver,
                                           Stranger::kReleased),
                         strangerName);

}  // namespace
}  // namespace tarnu::relay
