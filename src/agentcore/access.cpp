#include "agentcore/access.h"

#include <atomic>
#include <utility>

#include "agentcore/lock_hold.h"
#include "agentcore/stream.h"

namespace tarnu::agentcore {

namespace {

// Across the sessions of one process, as the bridge is one per process.
std::atomic<std::uint64_t> accessSerials{0};

}  // namespace

Access::Access(std::string op, std::shared_ptr<e2e::Session> crypto, std::int64_t since,
               const core::ContextPtr& connection, Env env, JobTable::Limits jobLimits)
    : op_(std::move(op)),
      serial_(++accessSerials),
      crypto_(std::move(crypto)),
      since_(since),
      bridge_(std::move(env.bridge)),
      presence_(
          std::make_shared<Presence>(op_, std::move(env.ui), env.idle, std::move(env.changed))),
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

void Access::beginDesktop() { bridge_->beginRemoteSession(serial_); }

void Access::postChat(ChatMsg line) {
  std::lock_guard lock(mu_);
  outbox_.push_back(std::move(line));
  if (outbox_.size() > kOutboxLimit) outbox_.erase(outbox_.begin());
}

std::vector<ChatMsg> Access::takeChat() {
  std::lock_guard lock(mu_);
  return std::exchange(outbox_, {});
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
  presence_->end();
}

void Access::endDesktop() {
  {
    std::lock_guard lock(mu_);
    if (std::exchange(desktopEnded_, true)) return;
  }
  bridge_->endRemoteSession(serial_);
}

void Access::close() {
  cancel();
  // The sharing session ends first, and with it a dialog still open: a stream of the access
  // waiting there returns, so closing waits for no person.
  endDesktop();
  if (auto stream = takeStream()) stream->close();
  if (auto hold = takeLock()) hold->end();
  jobs_.close();
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

}  // namespace tarnu::agentcore
