#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <thread>
#include <vector>

namespace tarnu::core {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenButNotParent) {
  auto parent = Context::withCancel(Context::background());
  auto child = Context::withCancel(parent);
  auto grandchild = Context::withTimeout(child, 1h);
  child->cancel();
  EXPECT_TRUE(grandchild->done());
  EXPECT_EQ(grandchild->err()->message, "context canceled");
  EXPECT_FALSE(parent->done());
}

TEST(Context, DeadlineEndsContextWithDeadlineError) {
  auto ctx = Context::withTimeout(Context::background(), 20ms);
  EXPECT_TRUE(ctx->waitFor(10s));
  EXPECT_TRUE(ctx->deadlineExceeded());
  EXPECT_EQ(ctx->err()->message, "context deadline exceeded");
}

TEST(Context, ChildOfEndedParentIsBornDone) {
  auto parent = Context::withCancel(Context::background());
  parent->cancel();
  EXPECT_TRUE(Context::withCancel(parent)->done());
  EXPECT_TRUE(Context::withTimeout(Context::background(), -1s)->deadlineExceeded());
}

TEST(Context, DeadlineIsEarliestOfAncestors) {
  auto outer = Context::withTimeout(Context::background(), 1s);
  auto inner = Context::withTimeout(outer, 1h);
  EXPECT_EQ(inner->deadline(), outer->deadline());
  EXPECT_FALSE(Context::withCancel(Context::background())->deadline());
}

TEST(Context, CallbackRunsOnceAndNotAfterUnregister) {
  auto ctx = Context::withCancel(Context::background());
  std::atomic<int> fired = 0, dropped = 0;
  auto keep = ctx->onCancel([&] { ++fired; });
  {
    auto gone = ctx->onCancel([&] { ++dropped; });
  }
  ctx->cancel();
  ctx->cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  auto after = ctx->onCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto ctx = Context::withCancel(Context::background());
  std::thread t([ctx] { ctx->cancel(); });
  ctx->wait();
  t.join();
  EXPECT_TRUE(ctx->done());
}

// A child cancelled on one thread while another drops its last reference to a sibling: the
// parent must never end up destroying a child while it holds its own lock.
TEST(Context, ChildrenCancelledAndDroppedAtOnceNeverDeadlockTheParent) {
  auto parent = Context::withCancel(Context::background());
  auto work = std::async(std::launch::async, [parent] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([parent] {
        std::deque<ContextPtr> live;
        for (int i = 0; i < 20'000; ++i) {
          live.push_back(Context::withCancel(parent));
          if (live.size() > 200) live.pop_front();  // the last reference goes here
          Context::withCancel(parent)->cancel();    // the parent looks through its children
        }
      });
    }
    for (auto& t : threads) t.join();
  });
  if (work.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "the parent context deadlocked";
    std::_Exit(1);  // the stuck threads cannot be joined
  }
}

}  // namespace
}  // namespace tarnu::core
