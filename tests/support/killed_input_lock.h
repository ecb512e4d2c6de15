#pragma once

// The input lock's helper and the agent that holds the lock, both killed: what the helper floated
// stays floating, as after a crash of the whole agent.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/input_lock.h"
#include "support/line_child.h"

namespace tarnu::testing {

struct ProcessState {
  std::string name;
  char state = 0;
  pid_t parent = 0;
};

// What /proc says of `pid`; an empty name when it is gone.
inline ProcessState processState(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(file, stat)) return {};
  const auto open = stat.find('('), close = stat.rfind(')');
  return {stat.substr(open + 1, close - open - 1), stat[close + 2],
          std::stoi(stat.substr(close + 4))};
}

// The lock helpers started by `parent` that still run.
inline std::vector<pid_t> lockHelpersOf(pid_t parent) {
  // The kernel keeps the first 15 characters of a program's name.
  const std::string helper = std::string(platform::kInputLockHelperName).substr(0, 15);
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    const ProcessState state = processState(pid);
    if (state.parent == parent && state.name == helper && state.state != 'Z') out.push_back(pid);
  }
  return out;
}

// Takes the lock on `display` through `probe` (tests/platform/input_lock_probe.cpp) and `helper`,
// stops the probe so that it cannot act, kills the helper, then the probe. False when a step did
// not happen within 20 s.
inline bool leaveAKilledHelpersLock(const std::string& probe, const std::string& helper,
                                    const std::string& display) {
  using namespace std::chrono_literals;
  const auto until = std::chrono::steady_clock::now() + 20s;
  auto eventually = [&](auto pred) {
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  };
  LineChild holder({probe, helper, display}, 1, 20s);
  if (holder.line() != "locked") return false;
  const auto helpers = lockHelpersOf(holder.pid());
  if (helpers.size() != 1) return false;
  ::kill(holder.pid(), SIGSTOP);
  if (!eventually([&] { return processState(holder.pid()).state == 'T'; })) return false;
  ::kill(helpers[0], SIGKILL);
  if (!eventually([&] { return processState(helpers[0]).state == 'Z'; })) return false;
  ::kill(holder.pid(), SIGKILL);
  return eventually([&] { return processState(holder.pid()).state == 'Z'; });
}

}  // namespace tarnu::testing
