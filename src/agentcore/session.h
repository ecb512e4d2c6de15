#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agentcore/failed_claims.h"
#include "agentcore/identity.h"
#include "agentcore/kept_crypto.h"
#include "agentcore/reveals.h"
#include "agentcore/session_control.h"
#include "agentcore/timings.h"
#include "agentcore/tool_result.h"
#include "agentcore/ui.h"
#include "core/context.h"
#include "core/task_group.h"
#include "e2e/e2e.h"
#include "platform/bridge.h"
#include "platform/desktop_actions.h"
#include "platform/input_lock.h"
#include "platform/system.h"
#include "protocol/message.h"
#include "protocol/relay_connection.h"
#include "version/version.h"
#include "webrtc/peer_connection.h"

namespace tarnu::agentcore {

using namespace std::chrono_literals;

class Access;
class CaptureHub;
struct ToolRow;

// What a session needs from its surroundings; the programs build it from the running machine.
struct SessionEnv {
  std::shared_ptr<platform::System> system;
  std::shared_ptr<platform::Bridge> bridge;
  std::shared_ptr<platform::DesktopActions> actions;
  std::string dataDir;  // fixed identity folder; empty for the user's configuration folder
  SessionTimings timings;
  // Shared by the sessions of one process, so that a resume continues the live crypto state.
  std::shared_ptr<KeptCrypto> kept = std::make_shared<KeptCrypto>();
  webrtc::PeerFactory newPeer;  // the WebRTC stack of the direct stream
  std::shared_ptr<platform::InputLock> inputLock = platform::noInputLock();
  // Claims that show their key at once are asked too; otherwise refused without a question.
  bool allowPlainClaims = version::kAllowPlainClaims;
};

// One connection of the agent to the relay and everything that hangs on it.
class Session final : public SessionControl, public std::enable_shared_from_this<Session> {
 public:
  static std::shared_ptr<Session> New(const std::string& relay, std::shared_ptr<UI> ui,
                                      SessionEnv env);

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  core::Result<> Run(const core::ContextPtr& ctx) override;
  void Stop() override;
  bool StopBeforeExit(std::chrono::milliseconds patience) override;
  core::Result<> SendChat(const std::string& text) override;

  State snapshot();
  protocol::Hello hello() const;

  static constexpr int kExecLimit = 64;          // commands running at once
  static constexpr std::size_t kClaimLimit = 5;  // claims asked or waiting at once
  static constexpr const char* kTooManyCommands = "too many commands at once; try again";

 private:
  struct Private {};

 public:
  Session(Private, const std::string& relay, std::shared_ptr<UI> ui, SessionEnv env);

 private:
  core::Result<> runConnection(const core::ContextPtr& c);
  // Grants access to op with crypto unless the connection is over; false counts as refused.
  bool grant(const core::ContextPtr& c, const std::string& op,
             const std::shared_ptr<e2e::Session>& crypto, core::Timestamp now);
  // The end of a connection that got past welcome: "ended" when we stopped it, else the error.
  core::Result<> finish(const core::ContextPtr& c, protocol::RelayConnection& conn,
                        const core::Result<protocol::Message>& lastRead);
  void handleWelcome(const core::ContextPtr& c, const protocol::Message& welcome);
  // True when the remembered consent applies to op and its keys import; then access resumes.
  bool resumeLocked(const core::ContextPtr& c, const std::string& op);
  // Starts the claim's task unless too many claims wait or the same key (or promise of a key)
  // already does; those are refused without a question.
  void admitClaim(const core::ContextPtr& c, const protocol::Message& msg);
  // `claim` ends with the connection, or earlier when the claim's key is revealed twice.
  void handleClaim(const core::ContextPtr& c, const core::ContextPtr& claim,
                   const protocol::Message& msg);
  // The console key of a committed claim: shows ours, then waits for the console's and checks it
  // against the promise. Nullopt refuses the claim.
  std::optional<std::string> revealedKey(const core::ContextPtr& c, const protocol::Message& msg,
                                         const e2e::KeyPair& own);
  // A committed claim no longer waits for its reveal. `failed`: its key was shown and no
  // matching reveal came (wrong, late, twice, connection gone), which counts towards the pause
  // of new claims, which the person is told about.
  void revealEnded(bool failed);
  bool ask(const core::ContextPtr& ctx, std::chrono::milliseconds timeout, Question q);
  // For an access question: the supporter whose access a grant to `op` ends, by name.
  std::string replacementNotice(const std::string& op) const;
  void handleRelease();
  // Ends the current access, if any: at once for everything it started, and its stream, jobs and
  // tools are closed on a task of the session, outside every lock.
  void endAccess();
  // A new access for op, not yet the current one.
  std::shared_ptr<Access> newAccess(const core::ContextPtr& c, const std::string& op,
                                    std::shared_ptr<e2e::Session> crypto, core::Timestamp since);
  // Makes `next` the current access; the one it replaces ends. Called with mu_ held.
  void replaceAccessLocked(std::shared_ptr<Access> next);
  std::shared_ptr<Access> access() const;

  // The dispatcher (dispatch.cpp).
  // A command opened for the supporter who holds access, ready for its task.
  struct OpenedExec {
    protocol::Message msg;
    std::shared_ptr<Access> access;
    std::string payload;  // the opened arguments, wiped once read
    std::uint64_t n = 0;  // the envelope's number, the reply's reference
    std::string sender;   // who asked: the reply is addressed to it
  };
  // Starts the command's task, or answers at once when kExecLimit commands are running, nobody
  // holds access or it cannot be opened.
  void admitExec(const core::ContextPtr& c, const protocol::Message& msg);
  // Opens the command in the read loop, in the order the relay delivered it: commands sent back
  // to back would otherwise be opened out of order by their tasks and refused as replays.
  // Answers the error itself when there is no access or the envelope does not open.
  std::optional<OpenedExec> openExec(const core::ContextPtr& c, const protocol::Message& msg);
  void handleExec(const core::ContextPtr& ctx, OpenedExec call);
  // Runs the tool of `row` for the supporter of `access` under the row's deadline: saves first
  // when the row asks for it, reports the row's activity line and calls the handler with the
  // session as its host.
  ToolResult runTool(const ToolRow& row, const std::string& tool, Access& access,
                     const core::StringMap& args);
  // The one answer to a command: the sealed reply for its supporter, or the plain error.
  void reply(const core::ContextPtr& c, const std::string& id, core::Result<std::string> sealed);
  // Saves the crypto state of `access` into the identity file, waiting for the file system
  // SessionTimings::identitySave at most; the error when the write failed or the access ended
  // (the file then holds the next supporter's, or no consent).
  core::Result<> saveCrypto(const Access& access);
  // What a tool may reach of the session.
  class Host;

  // The end of the remembered consent when it is renewed at `now`: the usual window, unless
  // the reboot window set by the reboot tool lasts longer. Whatever renews the consent while
  // the operator stays (the viewing watchdog) takes its new end from here.
  core::Timestamp renewedConsentLocked(core::Timestamp now) const;
  void stopWatcher(const core::ContextPtr& c);
  void keepAlive(const core::ContextPtr& c, std::shared_ptr<protocol::RelayConnection> conn);

  core::Result<> send(const core::ContextPtr& ctx, const protocol::Message& m);
  // Records the final "error" state, reported once every task of the connection has ended.
  core::Result<> fail(const std::string& text, std::optional<core::Error> err = std::nullopt);
  State stateLocked() const;
  void emitState();
  void clearConsent();
  void viewWatchdog(const core::ContextPtr& c);
  void refreshConsentLocked();
  void showChat(const ChatMsg& line);
  std::shared_ptr<protocol::RelayConnection> connection();

  const std::string relay_;
  const std::shared_ptr<UI> ui_;
  const SessionEnv env_;
  const IdentityStore store_;
  // Every save of id_ goes through it, so the session lock never waits for the file system.
  IdentityWriter saver_;
  const std::shared_ptr<CaptureHub> captures_;

  std::mutex wmu_;  // one socket write at a time
  mutable std::mutex mu_;
  // Guarded by mu_:
  std::shared_ptr<protocol::RelayConnection> conn_;
  std::string code_;
  core::Timestamp rebootUntil_;  // consent horizon of the reboot tool
  Identity id_;
  bool idLoaded_ = false;
  core::Timestamp lastConsent_;
  // The supporter who holds access; null when nobody does.
  std::shared_ptr<Access> access_;

  std::mutex askMu_;                 // one consent question at a time
  std::set<std::string> claimKeys_;  // guarded by mu_: the console keys of admitted claims
  Reveals reveals_;
  FailedClaims failedClaims_;  // guarded by mu_
  std::size_t revealing_ = 0;  // guarded by mu_: committed claims that wait for their reveal
  std::atomic<int> execsRunning_ = 0;
  std::once_flag stopOnce_;
  // Reported by Run after the connection's tasks have ended, so no late report follows it.
  std::optional<State> final_;
  const core::ContextPtr stop_;  // fired by Stop
  core::TaskGroup tasks_;
};

// A message with only its type set.
protocol::Message typedMessage(const char* type);

}  // namespace tarnu::agentcore
