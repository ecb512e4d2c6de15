// The relay connection's end while the keepalive waits for a pong.
#include <thread>

#include "integration/session_fixture.h"

namespace tarnu::testing {
namespace {

using agentcore::State;

// Closing the connection on the 1007 path used to leave the keepalive's ping waiting for a pong
// that could no longer come, so Run never returned.
TEST_F(SessionFixture, UnparsableMessageWhilePingIsOutstandingEndsRun) {
  keepAlive_ = 20ms;
  pingTimeout_ = 60s;
  relay_->setReadAfterWelcome(false);  // pings go unanswered
  start();
  auto link = agent();
  ASSERT_TRUE(ui_->waitForPhase("ready"));
  // Let the first ping go out; it stays unanswered for the rest of the test.
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(link->sendRaw("not json"));
  EXPECT_FALSE(result());
  EXPECT_EQ(ui_->lastState(), (State{.phase = "error", .message = "Verbindung getrennt."}));
}

}  // namespace
}  // namespace tarnu::testing
