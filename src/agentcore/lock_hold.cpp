#include "agentcore/lock_hold.h"

namespace tarnu::agentcore {

core::Result<std::shared_ptr<LockHold>> LockHold::take(platform::InputLock& lock,
                                                       core::ContextPtr ctx,
                                                       std::function<void()> onEnd) {
  if (ctx->done()) return std::unexpected(*ctx->err());
  auto hold = std::make_shared<LockHold>(ctx, std::move(onEnd));
  // The way out only ends the context; the hold's thread gives the devices back.
  auto held = lock.lock([ctx] { ctx->cancel(); });
  if (!held) return std::unexpected(held.error());
  hold->held_ = std::move(*held);
  hold->thread_ = std::thread([raw = hold.get()] {
    raw->ctx_->wait();
    raw->held_.reset();
    raw->released_ = true;
    raw->onEnd_();
  });
  return hold;
}

LockHold::LockHold(core::ContextPtr ctx, std::function<void()> onEnd)
    : ctx_(std::move(ctx)), onEnd_(std::move(onEnd)) {}

LockHold::~LockHold() { end(); }

void LockHold::end() {
  ctx_->cancel();
  if (thread_.joinable()) thread_.join();
}

}  // namespace tarnu::agentcore
