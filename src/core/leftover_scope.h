// How the process runner finds what a command leaves behind.
#pragma once

#include <chrono>

namespace tarnu::core {

// As child subreaper the agent inherits orphans of everything it started; those that end
// between calls are reaped this often.
inline constexpr std::chrono::seconds kOrphanSweepInterval{1};

// How the leftovers of a command are found. `cgroup`: each command runs in a cgroup of its own
// below the agent's, emptied at once through cgroup.kill; where the agent may not create one,
// `subreaper`: the agent becomes the child subreaper and kills every process that carries the
// command's mark in its environment, reaping those handed to it.
enum class LeftoverScope { cgroup, subreaper };

// The scope commands get on this system (decided once, at the first command).
LeftoverScope leftoverScope();
// Tests pin a scope with this for the rest of the process; false when it is not available here
// (a cgroup v2 below ours that we may not create or fill).
bool useLeftoverScopeForTesting(LeftoverScope scope);

}  // namespace tarnu::core
