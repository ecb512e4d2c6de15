/*
 * Implements a tree of cancellable contexts in which a child holds its parent strongly and a
 * parent knows its children only weakly. A context ended by hand, by its parent or by the single
 * timer thread goes through cancelWith, where the first reason wins and waiters, callbacks and
 * then children are told, in that order. mu_ guards the reason, children and callbacks of one
 * context, and it is released before callbacks run or another context is cancelled.
 */
#include "core/context.h"

#include <algorithm>

namespace tarnu::core {

const char* const Context::kCanceled = "context canceled";
const char* const Context::kDeadlineExceeded = "context deadline exceeded";

// One thread fires every deadline of the process.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer timer;
    return timer;
  }

  void schedule(Context::Clock::time_point when, std::weak_ptr<Context> ctx) {
    std::lock_guard lock(mu_);
    queue_.emplace(when, std::move(ctx));
    cv_.notify_one();
  }

  ~DeadlineTimer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

 private:
  DeadlineTimer() : thread_([this] { loop(); }) {}

  void loop() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      // An earlier deadline may be scheduled during the wait, so the loop reads the front of the
      // queue again afterwards.
      if (Context::Clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      std::weak_ptr<Context> weak = std::move(first->second);
      queue_.erase(first);
      // cancelWith runs callbacks, and one that creates a context with a deadline calls schedule,
      // which would block forever if this thread still held mu_.
      lock.unlock();
      if (auto ctx = weak.lock()) ctx->cancelWith(Context::Reason::kDeadline);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context>> queue_;
  bool stopping_ = false;
  // Declared last so that the mutex, condition variable, queue and flag exist before the thread
  // starts using them.
  std::thread thread_;
};

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : ctx_(std::move(other.ctx_)), id_(std::exchange(other.id_, 0)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    ctx_ = std::move(other.ctx_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { reset(); }

void CancelRegistration::reset() {
  if (id_ == 0) return;
  if (auto ctx = ctx_.lock()) ctx->unregister(id_);
  id_ = 0;
}

ContextPtr Context::background() {
  static const ContextPtr root = std::make_shared<Context>(Private{});
  return root;
}

ContextPtr Context::makeChild(const ContextPtr& parent) {
  auto child = std::make_shared<Context>(Private{});
  child->parent_ = parent;
  // The check and the insertion share one lock, so a parent ending at the same time either finds
  // the child in children_ or is seen here as ended.
  std::unique_lock lock(parent->mu_);
  if (parent->reason_ != Reason::kNone) {
    Reason reason = parent->reason_;
    // cancelWith ends by locking the parent's mu_ in removeChild, which would deadlock if it were
    // still held here.
    lock.unlock();
    child->cancelWith(reason);
    return child;
  }
  parent->children_.emplace(child.get(), child);
  return child;
}

ContextPtr Context::withCancel(const ContextPtr& parent) { return makeChild(parent); }

ContextPtr Context::withTimeout(const ContextPtr& parent, Clock::duration timeout) {
  return withDeadline(parent, Clock::now() + timeout);
}

ContextPtr Context::withDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  auto child = makeChild(parent);
  child->deadline_ = deadline;
  if (deadline <= Clock::now()) {
    child->cancelWith(Reason::kDeadline);
  } else {
    DeadlineTimer::instance().schedule(deadline, child);
  }
  return child;
}

Context::~Context() {
  if (parent_) parent_->removeChild(this);
}

void Context::removeChild(const Context* child) {
  std::lock_guard lock(mu_);
  children_.erase(child);
}

void Context::cancel() { cancelWith(Reason::kCanceled); }

void Context::cancelWith(Reason reason) {
  std::unordered_map<const Context*, std::weak_ptr<Context>> children;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (reason_ != Reason::kNone) return;
    reason_ = reason;
    // Taking both maps out under the lock lets a callback run at most once and without the lock,
    // in order of registration since the ids ascend.
    children.swap(children_);
    callbacks.swap(callbacks_);
    firing_ = true;
    firingThread_ = std::this_thread::get_id();
  }
  cv_.notify_all();
  for (auto& [id, fn] : callbacks) fn();
  {
    std::lock_guard lock(mu_);
    firing_ = false;
  }
  cv_.notify_all();
  for (auto& [address, weak] : children) {
    if (auto child = weak.lock()) child->cancelWith(reason);
  }
  if (parent_) parent_->removeChild(this);
}

bool Context::done() const {
  std::lock_guard lock(mu_);
  return reason_ != Reason::kNone;
}

std::optional<Error> Context::err() const {
  std::lock_guard lock(mu_);
  switch (reason_) {
    case Reason::kNone:
      return std::nullopt;
    case Reason::kCanceled:
      return Error{kCanceled};
    case Reason::kDeadline:
      return Error{kDeadlineExceeded};
  }
  return std::nullopt;
}

bool Context::deadlineExceeded() const {
  std::lock_guard lock(mu_);
  return reason_ == Reason::kDeadline;
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::optional<Clock::time_point> own = deadline_;
  if (!parent_) return own;
  auto inherited = parent_->deadline();
  if (!own) return inherited;
  if (!inherited) return own;
  // With a parent due in 5 s and a child in 10 s, the child reports 5 s.
  return std::min(*own, *inherited);
}

bool Context::waitFor(Clock::duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return reason_ != Reason::kNone; });
}

void Context::wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return reason_ != Reason::kNone; });
}

CancelRegistration Context::onCancel(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  if (reason_ != Reason::kNone) {
    // fn may call back into this context, so it runs without the lock. The empty registration
    // returned has id 0, which nextId_ does not hand out because it starts at 1.
    lock.unlock();
    fn();
    return {};
  }
  std::uint64_t id = nextId_++;
  callbacks_.emplace(id, std::move(fn));
  return CancelRegistration(weak_from_this(), id);
}

void Context::unregister(std::uint64_t id) {
  std::unique_lock lock(mu_);
  if (callbacks_.erase(id) > 0) return;
  // The callback has left the map, so it has run or its batch is still running. The wait covers
  // the whole batch; the firing thread must skip it, or a callback dropping its own registration
  // would wait for itself.
  if (firing_ && firingThread_ != std::this_thread::get_id()) {
    cv_.wait(lock, [this] { return !firing_; });
  }
}

}  // namespace tarnu::core
