#include "agentcore/reveals.h"

namespace tarnu::agentcore {

bool Reveals::expect(const std::string& id, core::ContextPtr claim) {
  std::lock_guard lock(mu_);
  return waiting_.try_emplace(id, Waiting{std::move(claim)}).second;
}

void Reveals::forget(const std::string& id) {
  std::lock_guard lock(mu_);
  waiting_.erase(id);
}

void Reveals::deliver(const std::string& id, std::string key) {
  core::ContextPtr ended;
  {
    std::lock_guard lock(mu_);
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return;
    Waiting& w = it->second;
    if (w.key || w.repeated) {
      w.repeated = true;
      ended = w.claim;
    } else {
      w.key = std::move(key);
    }
  }
  cv_.notify_all();
  if (ended) ended->cancel();  // outside the lock: cancelling runs the claim's callbacks
}

std::optional<std::string> Reveals::await(const std::string& id,
                                          std::chrono::milliseconds patience) {
  std::unique_lock lock(mu_);
  auto it = waiting_.find(id);
  if (it == waiting_.end()) return std::nullopt;
  const core::ContextPtr claim = it->second.claim;
  lock.unlock();
  auto wake = claim->onCancel([this] {
    std::lock_guard guard(mu_);
    cv_.notify_all();
  });
  lock.lock();
  cv_.wait_for(lock, patience, [&] {
    auto w = waiting_.find(id);
    return w == waiting_.end() || w->second.key || w->second.repeated || claim->done();
  });
  std::optional<std::string> key;
  auto w = waiting_.find(id);
  if (w != waiting_.end() && !w->second.repeated && !claim->done()) key = w->second.key;
  // Unlock before `wake` goes: a second reveal cancels the claim from the read loop, and its
  // callback, which `wake`'s destructor waits for, needs the lock.
  lock.unlock();
  return key;
}

}  // namespace tarnu::agentcore
