#include "agentcore/access.h"

#include <atomic>

#include "agentcore/lock_hold.h"
#include "agentcore/stream.h"

namespace tarnu::agentcore {

namespace {

// Across the sessions of one process, as the bridge is one per process.
std::atomic<std::uint64_t> accessSerials{0};

}  // namespace

Access::Access(std::string op, std::shared_ptr<e2e::Session> crypto, std::int64_t since,
               const core::ContextPtr& connection, JobTable::Limits jobLimits)
    : op_(std::move(op)),
      serial_(++accessSerials),
      crypto_(std::move(crypto)),
      since_(since),
      ctx_(core::Context::withCancel(connection)),
      jobs_(ctx_, jobLimits) {}

Access::~Access() { close(); }

Access::Task::~Task() {
  if (access_) access_->leave();
}

std::optional<Access::Task> Access::enter() {
  std::lock_guard lock(mu_);
  if (ended_ || ctx_->done()) return std::nullopt;
  ++running_;
  return Task(*this);
}

void Access::leave() {
  std::lock_guard lock(mu_);
  if (--running_ == 0) idle_.notify_all();
}

bool Access::adoptStream(std::shared_ptr<DirectStream> stream,
                         std::shared_ptr<DirectStream>& replaced) {
  std::lock_guard lock(mu_);
  if (ended_ || ctx_->done()) return false;
  replaced = std::exchange(stream_, std::move(stream));
  return true;
}

std::shared_ptr<DirectStream> Access::takeStream() {
  std::lock_guard lock(mu_);
  return std::move(stream_);
}

bool Access::adoptLock(std::shared_ptr<LockHold> hold) {
  std::lock_guard lock(mu_);
  if (ended_ || ctx_->done() || (lock_ && lock_->held())) return false;
  lock_ = std::move(hold);
  return true;
}

std::shared_ptr<LockHold> Access::takeLock() {
  std::lock_guard lock(mu_);
  return std::move(lock_);
}

bool Access::locked() {
  std::lock_guard lock(mu_);
  return lock_ && lock_->held();
}

void Access::cancel() {
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  ctx_->cancel();
}

void Access::close() {
  cancel();
  if (auto stream = takeStream()) stream->close();
  if (auto hold = takeLock()) hold->end();
  jobs_.close();
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

}  // namespace tarnu::agentcore
