#pragma once

#include <functional>
#include <optional>
#include <string>

#include "agentcore/tool_result.h"
#include "core/context.h"

namespace tarnu::agentcore {

// File reads by tools end with their context even when a system call never returns (a hung
// network file system). The blocking part runs on a helper thread of its own that owns copies
// of everything it uses; past ctx the caller answers without it and the helper is abandoned.

// Helpers that may be stuck at once; beyond it a file tool is refused instead of starting
// another thread that may never come back.
inline constexpr int kFileCallLimit = 64;
inline constexpr const char* kFileCallsStuck = "file system not responding";

// The error of a file tool that stopped at ctx: "timeout" past the deadline.
std::string stoppedBy(const core::ContextPtr& ctx);

// Called by the helper to say the file is open and about to be read.
using OpenedSignal = std::function<void()>;

// Runs work(opened) on a helper thread and waits for it while ctx lasts; nothing once it finished,
// else the tool's error (ctx's end, or kFileCallsStuck). When the helper signals `opened`,
// onOpened runs on the calling thread (activity lines belong there). An abandoned helper may still
// run while the process exits: work touches only what it owns (its captures, shared results
// behind a shared_ptr) and makes system calls, never calls into libraries with process-wide state
// that exit tears down (OpenSSL above all: hashing belongs on the calling thread). `hooked`: the
// testing hook runs before work.
std::optional<ToolResult> boundedRun(const core::ContextPtr& ctx, const std::string& path,
                                     std::function<void(const OpenedSignal& opened)> work,
                                     const std::function<void()>& onOpened = {},
                                     bool hooked = true);

// boundedRun for a call that builds its whole answer on the helper (plain text, no library state).
// Runs call(opened) on a helper thread and waits for its result while ctx lasts. When the helper
// signals `opened`, onOpened runs on the calling thread (activity lines belong there). Past ctx:
// "timeout" or ctx's error.
ToolResult boundedFileCall(const core::ContextPtr& ctx, const std::string& path,
                           std::function<ToolResult(const OpenedSignal& opened)> call,
                           const std::function<void()>& onOpened = {});

// Tests make a file call block with this: it runs on the helper thread, before the call, with
// the path the tool works on. An empty function removes it.
void setFileCallHookForTesting(std::function<void(const std::string& path)> hook);

}  // namespace tarnu::agentcore
