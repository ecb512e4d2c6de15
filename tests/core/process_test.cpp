#include "core/process.h"

#include <gtest/gtest.h>

namespace tarnu::core {
namespace {

using namespace std::chrono_literals;

TEST(Process, CombinedOutputInWriteOrderAndExitStatus) {
  auto r =
      runProcess(Context::background(), {"/bin/sh", "-c", "echo a; echo b >&2; echo c; exit 3"});
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.output, "a\nb\nc\n");
  EXPECT_EQ(r.exitStatus, 3);
}

TEST(Process, FeedsInputAndStartsWithEmptyStdinOtherwise) {
  auto fed = runProcess(Context::background(), {"cat"}, std::string(200000, 'x'));
  EXPECT_EQ(fed.output.size(), 200000u);
  auto none = runProcess(Context::background(), {"cat"});
  EXPECT_EQ(none.output, "");
  EXPECT_EQ(none.exitStatus, 0);
}

TEST(Process, UnknownProgramIsAStartError) {
  auto r = runProcess(Context::background(), {"tarnu-no-such-program"});
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error->message.find("executable file not found"), std::string::npos);
}

TEST(Process, DeadlineKillsWholeGroupEvenWhenChildHoldsPipe) {
  auto ctx = Context::withTimeout(Context::background(), 2s);
  auto start = std::chrono::steady_clock::now();
  auto r = runProcess(ctx, {"/bin/sh", "-c", "echo started; sleep 100 | cat"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(r.output, "started\n");
  EXPECT_EQ(r.exitStatus, -1);
  EXPECT_TRUE(ctx->deadlineExceeded());
}

TEST(Process, BackgroundChildKeepingPipeOpenEndsWithContext) {
  auto ctx = Context::withTimeout(Context::background(), 2s);
  auto r = runProcess(ctx, {"/bin/sh", "-c", "sleep 100 & echo parent-done"});
  EXPECT_EQ(r.output, "parent-done\n");
  EXPECT_TRUE(ctx->done());
}

}  // namespace
}  // namespace tarnu::core
