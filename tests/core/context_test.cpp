#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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

}  // namespace
}  // namespace tarnu::core
