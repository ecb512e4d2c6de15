/*
 * One thread serves both a queue and a periodic tick, running each with the mutex released so that
 * it may push or stop. The thread holds its own share of the state, which thus outlives a Worker
 * stopped from its own task. Stopping discards the queue, but work already running finishes.
 */
#include "webrtc/gst_worker.h"

#include <chrono>

namespace tarnu::webrtc::gst {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

Worker::Worker(std::function<void()> tick) : state_(std::make_shared<State>()) {
  state_->thread = std::thread([s = state_, tick = std::move(tick)] { run(*s, tick); });
}

void Worker::stop() {
  std::deque<Work> dropped;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    state_->messages = 0;
    dropped.swap(state_->queue);
    state_->cv.notify_one();
  }
  // Freed outside the lock, since destroying captures may call back into push.
  dropped.clear();
  if (!state_->thread.joinable()) return;
  if (state_->thread.get_id() == std::this_thread::get_id()) {
    state_->thread.detach();
  } else {
    state_->thread.join();
  }
}

void Worker::push(std::function<void()> fn, bool message) {
  std::lock_guard lock(state_->mu);
  if (state_->stopping) return;
  // With 1024 messages waiting the next is dropped, while posted work still enters.
  if (message && state_->messages >= kMaxWaitingMessages) return;
  state_->messages += message ? 1 : 0;
  state_->queue.push_back(Work{std::move(fn), message});
  state_->cv.notify_one();
}

void Worker::run(State& s, const std::function<void()>& tick) {
  auto nextTick = Clock::now() + 1s;
  std::unique_lock lock(s.mu);
  while (!s.stopping) {
    const bool due = Clock::now() >= nextTick;
    if (s.queue.empty() && !due) {
      s.cv.wait_until(lock, nextTick);
      continue;
    }
    std::function<void()> fn;
    if (due) {
      fn = tick;
      // Counted from now, so ticks missed during long work are not made up.
      nextTick = Clock::now() + 1s;
    } else {
      fn = std::move(s.queue.front().fn);
      s.messages -= s.queue.front().message ? 1 : 0;
      s.queue.pop_front();
    }
    lock.unlock();
    fn();
    fn = nullptr;
    lock.lock();
  }
}

}  // namespace tarnu::webrtc::gst
