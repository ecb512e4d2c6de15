// The webrtcbin peer closed while it answers: every step ends, none waits for ever. Runs in a
// network namespace with only loopback (see CMakeLists.txt), as libnice probes the interfaces.
#include "webrtc/gst_peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace tarnu::webrtc {
namespace {

// A data-channel offer as a browser sends it; nothing ever answers on the other side.
const char* kOffer =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "a=msid-semantic: WMS\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:Qf5u\r\n"
    "a=ice-pwd:k8Xb2RZ0mKOLuTY3W3oF1pQd\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "6B:8B:5D:EA:59:04:20:23:29:C8:87:1C:CC:87:32:BE:DD:8C:66:A5:8E:50:55:EA:8C:D3:B6:5C:09:5E:"
    "79:F2\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n";

// Far beyond what any step takes, even under a sanitizer on a busy machine.
constexpr auto kDeadline = std::chrono::seconds(20);

// A call on a thread of its own that the test waits for with a deadline. A call that never
// returns is left behind (the test has failed by then); it owns everything it uses.
class Call {
 public:
  explicit Call(std::function<void()> fn) : done_(std::make_shared<Signal>()) {
    thread_ = std::thread([fn = std::move(fn), done = done_] {
      fn();
      done->fire();
    });
  }
  ~Call() {
    if (!abandoned_ && done_->waitFor(kDeadline)) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  bool returned() {
    abandoned_ = !done_->waitFor(kDeadline);
    return !abandoned_;
  }

 private:
  std::shared_ptr<Signal> done_;
  bool abandoned_ = false;
  std::thread thread_;
};

std::shared_ptr<PeerConnection> newPeer() {
  auto peer = newPeerConnection({});
  EXPECT_TRUE(peer) << (peer ? "" : peer.error().message);
  return peer ? *peer : nullptr;
}

// The answer's steps in the direct stream's order; the first that fails ends it. How far it got.
struct Answered {
  std::atomic<int> steps{0};
  std::atomic<bool> failed{false};
};
void answer(PeerConnection& peer, Answered& out) {
  const auto step = [&](bool ok) {
    if (!ok) out.failed = true;
    out.steps += ok ? 1 : 0;
    return ok;
  };
  if (!step(peer.setRemoteOffer(kOffer).has_value())) return;
  auto text = peer.createAnswer();
  if (!step(text.has_value())) return;
  auto gathered = peer.gatheringComplete();
  if (!step(peer.setLocalAnswer(*text).has_value())) return;
  (void)gathered->waitFor(std::chrono::milliseconds(1));
  (void)step(peer.localDescription().has_value());
}

TEST(GstPeer, AnAnswerWithoutACloseGoesThroughEveryStep) {
  auto peer = newPeer();
  ASSERT_TRUE(peer);
  auto answered = std::make_shared<Answered>();
  {
    Call call([peer, answered] { answer(*peer, *answered); });
    ASSERT_TRUE(call.returned());
  }
  EXPECT_FALSE(answered->failed);
  EXPECT_EQ(answered->steps, 4);
  auto local = peer->localDescription();
  ASSERT_TRUE(local) << local.error().message;
  EXPECT_NE(local->find("a=fingerprint:"), std::string::npos);
  peer->close();
}

// SHA-1 would let a second certificate pass for the offered one: such an offer gets no answer.
TEST(GstPeer, AnOfferWithOnlyASha1FingerprintIsRefused) {
  std::string offer = kOffer;
  const std::string line = "a=fingerprint:sha-256 ";
  const auto at = offer.find(line);
  ASSERT_NE(at, std::string::npos);
  offer.replace(at, offer.find("\r\n", at) - at,
                "a=fingerprint:sha-1 B3:B2:45:03:F0:5A:86:A0:CE:9A:59:09:90:3E:06:AD:32:4D:B9:C8");
  auto peer = newPeer();
  ASSERT_TRUE(peer);
  auto refused = peer->setRemoteOffer(offer);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "webrtc: the offer names no SHA-256 or stronger certificate fingerprint");
  EXPECT_TRUE(peer->setRemoteOffer(kOffer)) << "the same offer with its SHA-256 fingerprint";
  peer->close();
}

TEST(GstPeer, EveryStepOfAClosedPeerFailsAtOnce) {
  auto peer = newPeer();
  ASSERT_TRUE(peer);
  peer->close();
  auto results = std::make_shared<std::vector<bool>>();
  {
    Call call([peer, results] {
      results->push_back(peer->setRemoteOffer(kOffer).has_value());
      results->push_back(peer->createAnswer().has_value());
      results->push_back(peer->setLocalAnswer(kOffer).has_value());
      results->push_back(peer->localDescription().has_value());
    });
    ASSERT_TRUE(call.returned());
  }
  EXPECT_EQ(*results, (std::vector<bool>{false, false, false, false}));
}

// A release, the connection's end or a newer stream closes the peer whenever it comes, also
// between the steps of the answer and while webrtcbin works on one of them.
TEST(GstPeer, CloseWhileAnswersAreInFlightEndsBothPromptly) {
  int failedAnswers = 0;
  for (int round = 0; round < 300; ++round) {
    auto peer = newPeer();
    ASSERT_TRUE(peer);
    auto answered = std::make_shared<Answered>();
    Call answering([peer, answered] { answer(*peer, *answered); });
    // The close lands at a different moment of the answer in each round.
    const int stepsBefore = round % 5;
    while (answered->steps < stepsBefore && !answered->failed) std::this_thread::yield();
    if (round % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50 * (round % 7)));
    {
      Call closing([peer] { peer->close(); });
      ASSERT_TRUE(closing.returned()) << "close hung in round " << round;
    }
    ASSERT_TRUE(answering.returned())
        << "the answer hung in round " << round << " after " << answered->steps << " steps";
    failedAnswers += answered->failed ? 1 : 0;
  }
  // The rounds that closed before the last step have their answer refused.
  EXPECT_GT(failedAnswers, 0);
}

}  // namespace
}  // namespace tarnu::webrtc
