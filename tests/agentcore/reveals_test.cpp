#include "agentcore/reveals.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

namespace tarnu::agentcore {
namespace {

using namespace std::chrono_literals;

// Generous: an await that is woken returns at once, so only a hang comes near it.
constexpr auto kPrompt = 20s;

// Runs fn on a detached thread, so that a hang fails the test instead of blocking it for good.
template <class F>
std::future<std::invoke_result_t<F>> detached(F fn) {
  auto task = std::make_shared<std::packaged_task<std::invoke_result_t<F>()>>(std::move(fn));
  auto result = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  return result;
}

TEST(Reveals, OneRevealHandsTheKeyOver) {
  Reveals reveals;
  ASSERT_TRUE(reveals.expect("c1", core::Context::withCancel(core::Context::background())));
  reveals.deliver("c1", "key");
  EXPECT_EQ(reveals.await("c1", 10s), "key");
}

TEST(Reveals, ASecondClaimOfTheSameIdIsRefused) {
  Reveals reveals;
  auto claim = core::Context::withCancel(core::Context::background());
  ASSERT_TRUE(reveals.expect("c1", claim));
  EXPECT_FALSE(reveals.expect("c1", claim));
}

TEST(Reveals, WithoutARevealTheWaitEndsAfterItsPatience) {
  Reveals reveals;
  ASSERT_TRUE(reveals.expect("c1", core::Context::withCancel(core::Context::background())));
  EXPECT_EQ(reveals.await("c1", 20ms), std::nullopt);
  EXPECT_EQ(reveals.await("unknown", 20ms), std::nullopt);
}

TEST(Reveals, TwoRevealsEndTheClaimAndGiveNoKey) {
  Reveals reveals;
  auto claim = core::Context::withCancel(core::Context::background());
  ASSERT_TRUE(reveals.expect("c1", claim));
  reveals.deliver("c1", "key");
  reveals.deliver("c1", "other");
  EXPECT_TRUE(claim->done());
  EXPECT_EQ(reveals.await("c1", 10s), std::nullopt);
}

// The second reveal cancels the claim from the read loop; the cancel callback of the waiting
// claim needs the lock that the claim held while it unregistered that callback.
TEST(Reveals, TwoRevealsBackToBackNeverHangTheWaitingClaim) {
  constexpr int kRounds = 3000;
  // Shared, so that threads left hanging by a failure still find what they use.
  auto reveals = std::make_shared<Reveals>();
  for (int round = 0; round < kRounds; ++round) {
    const std::string id = "c" + std::to_string(round);
    auto claim = core::Context::withCancel(core::Context::background());
    ASSERT_TRUE(reveals->expect(id, claim));
    auto waited = detached([reveals, id] { return reveals->await(id, kPrompt); });
    auto delivered = detached([reveals, id] {
      reveals->deliver(id, "key");
      reveals->deliver(id, "again");
    });
    ASSERT_EQ(delivered.wait_for(kPrompt), std::future_status::ready)
        << "the reveals hung in round " << round;
    ASSERT_EQ(waited.wait_for(kPrompt), std::future_status::ready)
        << "the claim's wait hung in round " << round;
    // The wait may have taken the key before the second reveal came; never anything else.
    const auto key = waited.get();
    EXPECT_TRUE(!key || *key == "key") << *key;
    EXPECT_TRUE(claim->done());
    reveals->forget(id);
  }
}

}  // namespace
}  // namespace tarnu::agentcore
