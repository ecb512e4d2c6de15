// The webrtcbin peer's own task.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace tarnu::webrtc::gst {

// Where the parts of the peer hand their work to its task.
class Tasks {
 public:
  virtual void post(std::function<void()> fn) = 0;
  // A received message: dropped when too many wait already.
  virtual void postMessage(std::function<void()> fn) = 0;

 protected:
  ~Tasks() = default;
};

// Runs posted work in order, and a tick once a second whatever waits.
class Worker {
 public:
  explicit Worker(std::function<void()> tick);
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() { stop(); }

  // Received messages wait at most this many at once; a flood beyond it is dropped, so memory
  // stays bounded and the states that follow it are not held up behind it.
  static constexpr std::size_t kMaxWaitingMessages = 1024;

  void post(std::function<void()> fn) { push(std::move(fn), false); }
  void postMessage(std::function<void()> fn) { push(std::move(fn), true); }

  // Drops work not yet started; waits for the task to end unless called on it.
  void stop();

 private:
  struct Work {
    std::function<void()> fn;
    bool message;
  };
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Work> queue;
    std::size_t messages = 0;  // received messages in the queue
    bool stopping = false;
    std::thread thread;
  };

  void push(std::function<void()> fn, bool message);
  static void run(State& s, const std::function<void()>& tick);

  std::shared_ptr<State> state_;
};

}  // namespace tarnu::webrtc::gst
