#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agentcore/jobs.h"
#include "agentcore/presence.h"
#include "agentcore/ui.h"
#include "core/context.h"
#include "e2e/e2e.h"
#include "platform/bridge.h"

namespace tarnu::agentcore {

class DirectStream;
class LockHold;

// What a tool needs the customer to have allowed.
// One granted (or resumed) supporter and everything of theirs: their crypto session, their
// presence as the person sees it, the chat lines waiting for them, their running tools, their
// jobs, their direct stream with its input channel, their input lock and the desktop's sharing
// session. The customer's consent lives here: what the supporter starts is registered with their
// Access in the same step that checks it is live, and ending the Access ends all of it, so
// nothing of theirs outlives their access and nothing they still do shows after it.
class Access {
 public:
  // What an access reaches outside itself: the desktop, whose sharing session it owns, and the
  // person, who is told of the supporter's presence.
  struct Env {
    std::shared_ptr<platform::Bridge> bridge;
    std::shared_ptr<UI> ui;
    Presence::Idle idle;
    std::function<void()> changed;  // what the person sees of this access changed
  };

  static constexpr std::size_t kOutboxLimit = 200;  // chat lines waiting for the supporter

  // Access to everything, as the access question grants it, from `since` (Unix milliseconds).
  Access(std::string op, std::shared_ptr<e2e::Session> crypto, std::int64_t since,
         const core::ContextPtr& connection, Env env, JobTable::Limits jobLimits = {});
  ~Access();
  Access(const Access&) = delete;
  Access& operator=(const Access&) = delete;

  const std::string& op() const { return op_; }
  const std::shared_ptr<e2e::Session>& crypto() const { return crypto_; }
  // The crypto state as the identity file keeps it, for a resume.
  std::string exportCrypto() const { return crypto_->Export(); }
  std::int64_t since() const { return since_; }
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
  // What the person sees of this supporter; their direct stream's threads hold it too.
  const std::shared_ptr<Presence>& presence() const { return presence_; }

  // The desktop's sharing session is this access's from now on (called before anything of the
  // supporter asks for the screen or control). Each call is an explicit start, after which the
  // system's dialog may show once more.
  void beginDesktop();

  // Queues a chat line of the person for the supporter; beyond kOutboxLimit the oldest goes.
  void postChat(ChatMsg line);
  // Every queued line, oldest first; none stay behind.
  std::vector<ChatMsg> takeChat();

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

  // Ends the access at once: its context is cancelled, nothing more can be registered and its
  // presence is over. What it holds is closed by close(). Safe from any thread, any number of
  // times.
  void cancel();
  // cancel(), then ends the desktop's sharing session, closes the stream, gives the input back,
  // ends the jobs and waits for the running tools to return. Any number of times.
  // Never called under a session lock or from one of the access's own tasks.
  void close();

 private:
  void leave();
  void endDesktop();

  const std::string op_;
  // Grows with every access of the process: the desktop's sharing session is told whose it is.
  const std::uint64_t serial_;
  const std::shared_ptr<e2e::Session> crypto_;
  const std::int64_t since_;
  const std::shared_ptr<platform::Bridge> bridge_;
  const std::shared_ptr<Presence> presence_;
  const core::ContextPtr ctx_;
  JobTable jobs_;

  std::mutex mu_;
  std::condition_variable idle_;
  // Guarded by mu_:
  bool ended_ = false;
  bool desktopEnded_ = false;
  std::size_t running_ = 0;
  std::shared_ptr<DirectStream> stream_;
  std::shared_ptr<LockHold> lock_;
  std::vector<ChatMsg> outbox_;
};

}  // namespace tarnu::agentcore
