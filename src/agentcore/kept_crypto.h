#pragma once

#include <memory>
#include <mutex>

#include "e2e/e2e.h"

namespace tarnu::agentcore {

// The crypto session of the remembered consent, kept in memory for the life of the process. The
// identity file holds only the state of its last save; a resume within this process continues
// from the live counters and replay table instead, so that a relay cannot replay commands the
// agent has already run, and the agent never reuses a sequence number the console has seen.
class KeptCrypto {
 public:
  void keep(std::shared_ptr<e2e::Session> crypto) {
    std::lock_guard lock(mu_);
    kept_ = std::move(crypto);
  }
  void forget() {
    std::lock_guard lock(mu_);
    kept_.reset();
  }
  // The kept session when `stored` is an earlier state of it, else `stored`.
  std::shared_ptr<e2e::Session> latest(std::shared_ptr<e2e::Session> stored) const {
    std::lock_guard lock(mu_);
    return kept_ && kept_->SameKeys(*stored) ? kept_ : stored;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<e2e::Session> kept_;
};

}  // namespace tarnu::agentcore
