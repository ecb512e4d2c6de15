#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/error.h"

namespace tarnu::core {

class Context;
using ContextPtr = std::shared_ptr<Context>;

// Unregisters a cancel callback when it goes out of scope. If the callback is running on another
// thread at that moment, the destructor waits for it, so the callback never outlives what it uses.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::weak_ptr<Context> ctx, std::uint64_t id)
      : ctx_(std::move(ctx)), id_(id) {}
  CancelRegistration(CancelRegistration&& other) noexcept;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();

 private:
  void reset();
  std::weak_ptr<Context> ctx_;
  std::uint64_t id_ = 0;
};

// A node of the cancellation tree: cancelling a context cancels all its children; a deadline
// cancels it when it passes. Every blocking call in the program takes one.
class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;

  static ContextPtr background();
  static ContextPtr withCancel(const ContextPtr& parent);
  static ContextPtr withTimeout(const ContextPtr& parent, Clock::duration timeout);
  static ContextPtr withDeadline(const ContextPtr& parent, Clock::time_point deadline);

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  void cancel();
  bool done() const;
  // "context canceled" or "context deadline exceeded" once done.
  std::optional<Error> err() const;
  bool deadlineExceeded() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> deadline() const;

  // Blocks until done or until timeout passes; returns done().
  bool waitFor(Clock::duration timeout) const;
  void wait() const;

  // Runs fn once when the context ends (at once, on this thread, if it already has).
  [[nodiscard]] CancelRegistration onCancel(std::function<void()> fn);

  static const char* const kCanceled;
  static const char* const kDeadlineExceeded;

 private:
  enum class Reason { kNone, kCanceled, kDeadline };
  struct Private {};

 public:
  explicit Context(Private) {}

 private:
  friend class CancelRegistration;
  friend class DeadlineTimer;
  static ContextPtr makeChild(const ContextPtr& parent);
  void cancelWith(Reason reason);
  void unregister(std::uint64_t id);
  void removeChild(const Context* child);

  ContextPtr parent_;
  std::optional<Clock::time_point> deadline_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Reason reason_ = Reason::kNone;
  // Keyed by address, so that removing one never takes a reference: a reference taken there
  // could be the last one and run the child's destructor under this lock.
  std::unordered_map<const Context*, std::weak_ptr<Context>> children_;
  std::map<std::uint64_t, std::function<void()>> callbacks_;
  std::uint64_t nextId_ = 1;
  bool firing_ = false;
  std::thread::id firingThread_;
};

}  // namespace tarnu::core
