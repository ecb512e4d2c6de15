#include "agentcore/file_access.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace tarnu::agentcore {
namespace {

// What the caller and its helper share; the helper's copy keeps it alive once abandoned.
struct Call {
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  bool opened = false;
  bool ended = false;  // the caller's context ended
};

using Hook = std::function<void(const std::string&)>;

// Never destroyed: an abandoned helper may still read them while the process exits.
struct Globals {
  std::atomic<int> running{0};
  std::mutex hookMu;
  std::shared_ptr<const Hook> hook;
};
Globals& globals() {
  static auto* g = new Globals;
  return *g;
}

std::shared_ptr<const Hook> currentHook() {
  std::lock_guard lock(globals().hookMu);
  return globals().hook;
}

}  // namespace

std::string stoppedBy(const core::ContextPtr& ctx) {
  if (ctx->deadlineExceeded()) return "timeout";
  auto err = ctx->err();
  return err ? err->message : core::Context::kCanceled;
}

std::optional<ToolResult> boundedRun(const core::ContextPtr& ctx, const std::string& path,
                                     std::function<void(const OpenedSignal& opened)> work,
                                     const std::function<void()>& onOpened, bool hooked) {
  if (ctx->done()) return toolError(stoppedBy(ctx));
  auto& g = globals();
  if (g.running.fetch_add(1) >= kFileCallLimit) {
    g.running.fetch_sub(1);
    return toolError(kFileCallsStuck);
  }
  auto shared = std::make_shared<Call>();
  try {
    std::thread([shared, path, work = std::move(work), hook = hooked ? currentHook() : nullptr] {
      if (hook) (*hook)(path);
      work([&shared] {
        std::lock_guard lock(shared->mu);
        shared->opened = true;
        shared->cv.notify_all();
      });
      globals().running.fetch_sub(1);
      std::lock_guard lock(shared->mu);
      shared->finished = true;
      shared->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    g.running.fetch_sub(1);
    return toolError(kFileCallsStuck);
  }

  auto registration = ctx->onCancel([shared] {
    std::lock_guard lock(shared->mu);
    shared->ended = true;
    shared->cv.notify_all();
  });
  bool reported = false;
  std::unique_lock lock(shared->mu);
  while (true) {
    shared->cv.wait(
        lock, [&] { return shared->finished || shared->ended || (shared->opened && !reported); });
    if (shared->opened && !reported) {
      reported = true;
      if (onOpened) {
        lock.unlock();
        onOpened();
        lock.lock();
      }
      continue;
    }
    if (shared->finished) return std::nullopt;
    return toolError(stoppedBy(ctx));
  }
}

ToolResult boundedFileCall(const core::ContextPtr& ctx, const std::string& path,
                           std::function<ToolResult(const OpenedSignal& opened)> call,
                           const std::function<void()>& onOpened) {
  auto result = std::make_shared<ToolResult>();
  auto stopped = boundedRun(
      ctx, path,
      [result, call = std::move(call)](const OpenedSignal& opened) { *result = call(opened); },
      onOpened);
  if (stopped) return std::move(*stopped);
  return std::move(*result);
}

void setFileCallHookForTesting(std::function<void(const std::string& path)> hook) {
  std::lock_guard lock(globals().hookMu);
  globals().hook = hook ? std::make_shared<const Hook>(std::move(hook)) : nullptr;
}

}  // namespace tarnu::agentcore
