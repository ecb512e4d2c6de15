#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agentcore/jobs.h"
#include "core/context.h"
#include "e2e/e2e.h"

namespace tarnu::agentcore {

class DirectStream;
class LockHold;

// What a tool needs the customer to have allowed.
enum class Grant { kAccess, kScreen, kControl };

// One granted (or resumed) supporter and everything started for them: their running tools, their
// jobs and their direct stream with its input channel. The customer's consent lives here: what the
// supporter starts is registered with their Access in the same step that checks it is live, and
// ending the Access ends all of it, so nothing of theirs outlives their access.
class Access {
 public:
  // Access to everything, as the access question grants it, from `since` (Unix milliseconds).
  Access(std::string op, std::shared_ptr<e2e::Session> crypto, std::int64_t since,
         const core::ContextPtr& connection, JobTable::Limits jobLimits = {});
  ~Access();
  Access(const Access&) = delete;
  Access& operator=(const Access&) = delete;

  const std::string& op() const { return op_; }
  // Grows with every access of the process: the desktop's sharing session is told whose it is.
  std::uint64_t serial() const { return serial_; }
  const std::shared_ptr<e2e::Session>& crypto() const { return crypto_; }
  std::int64_t since() const { return since_; }
  // The one question asks for screen and control together, so a live access allows every grant.
  bool allows(Grant) const { return !ended(); }
  // Cancelled when the access ends; everything done for the supporter runs under it.
  const core::ContextPtr& context() const { return ctx_; }
  bool ended() const { return ctx_->done(); }

  // A running tool of this supporter; its end lets end() go on.
  class Task {
   public:
    explicit Task(Access& access) : access_(&access) {}
    Task(Task&& other) noexcept : access_(std::exchange(other.access_, nullptr)) {}
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    Task& operator=(Task&&) = delete;
    ~Task();

   private:
    Access* access_;
  };
  // Registers a tool that is about to run; nothing once the access has ended.
  std::optional<Task> enter();

  JobTable& jobs() { return jobs_; }

  // Makes `stream` the supporter's direct stream. The one it replaces is handed back, for the
  // caller to close outside every lock. False, and nothing changed, once the access has ended.
  bool adoptStream(std::shared_ptr<DirectStream> stream, std::shared_ptr<DirectStream>& replaced);
  // Takes the stream away, for the caller to close; null when there is none.
  std::shared_ptr<DirectStream> takeStream();

  // Makes `hold` the supporter's input lock. False, and nothing changed, once the access has ended
  // or while a lock is held already.
  bool adoptLock(std::shared_ptr<LockHold> hold);
  // Takes the lock away, for the caller to end; null when there is none.
  std::shared_ptr<LockHold> takeLock();
  // The person's input is locked for this supporter.
  bool locked();

  // Ends the access at once: its context is cancelled and nothing more can be registered. What it
  // holds is closed by close(). Safe from any thread, any number of times.
  void cancel();
  // cancel(), then closes the stream, gives the input back, ends the jobs and waits for the
  // running tools to return.
  // Never called under a session lock or from one of the access's own tasks.
  void close();

 private:
  void leave();

  const std::string op_;
  const std::uint64_t serial_;
  const std::shared_ptr<e2e::Session> crypto_;
  const std::int64_t since_;
  const core::ContextPtr ctx_;
  JobTable jobs_;

  std::mutex mu_;
  std::condition_variable idle_;
  // Guarded by mu_:
  bool ended_ = false;
  std::size_t running_ = 0;
  std::shared_ptr<DirectStream> stream_;
  std::shared_ptr<LockHold> lock_;
};

}  // namespace tarnu::agentcore
