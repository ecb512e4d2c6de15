/*
 * Keeps typed copies of what an agent reports together with one shared list of event strings, so a
 * test can check both contents and order. Reports come in through the overridden On… methods and
 * Ask and pass through record, which stores them under the mutex and wakes waiters. The test
 * thread reads snapshots through the accessors or blocks in waitFor until a condition holds. A
 * scripted answer has to be set before the question it is meant for arrives.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "agentcore/ui.h"

namespace tarnu::testing {

// A UI that records every report and answers questions with a scripted function.
class RecordingUI : public agentcore::UI, public agentcore::ChatUI {
 public:
  using Answer = std::function<bool(const core::ContextPtr&, const agentcore::Question&)>;

  void setAnswer(Answer answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }

  // The answer function is copied while the lock is held and called after it is released, so it
  // may block or use the accessors without stalling other reports. With no function set, the call
  // blocks until the context ends and then counts as a refusal.
  bool Ask(const core::ContextPtr& ctx, const agentcore::Question& q) override {
    Answer answer;
    record("question", [&] {
      questions_.push_back(q);
      answer = answer_;
    });
    bool allowed = answer ? answer(ctx, q) : (ctx->wait(), false);
    record(allowed ? "answer:true" : "answer:false", [] {});
    return allowed;
  }
  void OnActivity(const agentcore::Activity& a) override {
    record("activity:" + a.text, [&] { activities_.push_back(a); });
  }
  void OnState(const agentcore::State& s) override {
    record("state:" + s.phase, [&] { states_.push_back(s); });
  }
  void OnChat(const agentcore::ChatMsg& m) override {
    record("chat:" + m.from, [&] { chats_.push_back(m); });
  }

  // Waits (generously) until pred holds; pred may use the accessors below.
  bool waitFor(const std::function<bool()>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    // The deadline is looked at only after pred has failed, so even a zero timeout tests pred
    // once.
    auto end = std::chrono::steady_clock::now() + timeout;
    // Wakes on every report, and now and then for conditions outside the UI.
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      // pred runs before this lock is taken, because the accessors lock the same non-recursive
      // mutex. A report landing between the two is already counted in seen and wakes nobody; the
      // 20 ms limit then brings pred round again.
      std::unique_lock lock(mu_);
      auto seen = reports_;
      cv_.wait_for(lock, std::chrono::milliseconds(20), [&] { return reports_ != seen; });
    }
    return true;
  }
  bool waitForPhase(const std::string& phase) {
    return waitFor([&] { return lastState().phase == phase; });
  }
  bool waitForActivity(const std::string& text) {
    return waitFor([&] {
      for (const auto& a : activities()) {
        if (a.text == text) return true;
      }
      return false;
    });
  }

  std::vector<agentcore::State> states() { return locked(states_); }
  std::vector<agentcore::Activity> activities() { return locked(activities_); }
  std::vector<agentcore::Question> questions() { return locked(questions_); }
  std::vector<agentcore::ChatMsg> chats() { return locked(chats_); }
  std::vector<std::string> events() { return locked(events_); }
  // Before the first report this yields a default-constructed State, so callers need no check for
  // empty.
  agentcore::State lastState() {
    std::lock_guard lock(mu_);
    return states_.empty() ? agentcore::State{} : states_.back();
  }

 private:
  // store runs with the mutex held, which makes the typed entry and its event string appear
  // together; it must not call an accessor, or it would deadlock.
  template <class F>
  void record(std::string event, F&& store) {
    std::lock_guard lock(mu_);
    store();
    events_.push_back(std::move(event));
    ++reports_;
    cv_.notify_all();
  }

  // The reference is bound before the lock, but the copy is made under it, so callers get a
  // snapshot that later reports don't change.
  template <class T>
  T locked(const T& value) {
    std::lock_guard lock(mu_);
    return value;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Answer answer_;
  std::vector<agentcore::State> states_;
  std::vector<agentcore::Activity> activities_;
  std::vector<agentcore::Question> questions_;
  std::vector<agentcore::ChatMsg> chats_;
  std::vector<std::string> events_;
  std::uint64_t reports_ = 0;
};

}  // namespace tarnu::testing
