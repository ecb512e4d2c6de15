#include "host/host.h"

#include <gtest/gtest.h>

#include "version/version.h"

namespace tarnu::host {
namespace {

TEST(Host, TheMachineIsBuiltOnceAndComplete) {
  const Machine& m = machine();
  EXPECT_EQ(&m, &machine());
  ASSERT_TRUE(m.system && m.bridge && m.actions && m.inputLock);
  EXPECT_FALSE(m.system->executablePath().empty());
  EXPECT_EQ(m.installation, update::Platform::kLinux);
}

TEST(Host, EverySessionGetsTheMachineTheWebrtcStackAndTheSharedCryptoState) {
  const auto first = sessionEnv();
  const auto second = sessionEnv();
  EXPECT_EQ(first.system, machine().system);
  EXPECT_EQ(first.bridge, machine().bridge) << "one bridge per process: it owns the capture";
  EXPECT_EQ(first.actions, machine().actions);
  EXPECT_EQ(first.inputLock, machine().inputLock);
  EXPECT_TRUE(first.newPeer);
  EXPECT_EQ(first.dataDir, version::kDataDir);
  ASSERT_TRUE(first.kept);
  EXPECT_EQ(first.kept, second.kept) << "a resume continues the live crypto state";
}

}  // namespace
}  // namespace tarnu::host
