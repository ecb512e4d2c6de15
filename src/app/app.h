#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "agentcore/permissions.h"
#include "agentcore/session_control.h"
#include "agentcore/ui.h"
#include "app/shell.h"
#include "app/uipipe.h"
#include "app/update_scheduler.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "platform/desktop_actions.h"
#include "platform/system.h"
#include "update/update.h"

namespace tarnu::app {

// Full window and compact widget, in logical pixels.
inline constexpr int kFullWidth = 440;
inline constexpr int kFullHeight = 660;
inline constexpr int kCompactWidth = 360;
inline constexpr int kCompactHeight = 204;
// Distance of a placed window from the right and the bottom edge of its screen.
inline constexpr int kMarginRight = 16;
inline constexpr int kMarginBottom = 120;
inline constexpr std::size_t kMaxActivities = 200;
// Time the session gets to say goodbye to the relay before the process ends.
inline constexpr std::chrono::milliseconds kShutdownGrace{300};
// How long the closing window waits for the remembered consent to leave the identity file.
inline constexpr std::chrono::milliseconds kConsentClearLimit{2000};
// How long an update waits for the session it ended to return.
inline constexpr std::chrono::seconds kSessionEndLimit{5};

// What the page receives for a question: the question's fields beside its id and deadline.
struct QuestionEvent {
  std::string id;  // 16 lower-case hex digits
  agentcore::Question question;
  std::int64_t deadline = 0;  // milliseconds since the Unix epoch
};

core::Json toJson(const QuestionEvent& e);

// Everything the page needs to rebuild itself.
struct Snapshot {
  std::string version;
  agentcore::State state;
  std::vector<agentcore::Activity> activities;  // oldest first
  std::optional<QuestionEvent> question;
  bool compact = false;
  std::string os;
};

core::Json toJson(const Snapshot& s);

// TARNU_RELAY when set and not empty, else the build's default endpoint.
std::string relayURL();

// What the controller needs from outside; injected so that tests run with fakes.
struct AppDeps {
  std::shared_ptr<Shell> shell;
  agentcore::SessionFactory newSession;
  std::shared_ptr<platform::System> system;
  // Both privacy permissions, read without prompting.
  std::function<agentcore::Permissions()> permissionStatus;
  // Shows the system's prompt for "control" or, for any other kind, for screen recording.
  std::function<void(const std::string& kind)> requestPermission;
  // Opening the privacy settings and starting the program again.
  std::shared_ptr<platform::DesktopActions> actions;
  // The update client; without one the program never updates itself and connects at once.
  std::shared_ptr<update::Client> updater;
  UpdateTimings updateTimings;
  // Removes a leftover resume autostart entry; called once at start-up.
  std::function<void()> clearAutostart;
  // Where the update log lines go; standard error when not set.
  std::function<void(const std::string& line)> log;
};

// The controller between the agent session and the page: the session's UI, owner of the current
// session, keeper of what the page needs to rebuild itself, and the one that decides how the
// window behaves. Operations with capitalised names are bound to the page.
class App final : public std::enable_shared_from_this<App> {
 public:
  static std::shared_ptr<App> create(AppDeps deps);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Bound operations: session and window.
  void Connect();
  void End();
  void Answer(const std::string& id, bool allow);
  core::Result<> SendChat(const std::string& text);
  Snapshot GetSnapshot();
  void CopyCode();
  void SetCompact(bool on);
  // Bound operations: window buttons, permissions, administrator area.
  void Minimise();
  void Quit();
  core::Json Permissions();
  void OpenPrivacy(const std::string& which);
  void Relaunch();
  core::Json AdminStatus();
  core::Result<> RelaunchAdmin();
  core::Json ServiceStatus();
  core::Result<> InstallService();
  core::Result<> UninstallService();
  bool IsElevated() const;

  // The session's UI and ChatUI (reached through ui()).
  bool Ask(const core::ContextPtr& ctx, const agentcore::Question& q);
  void OnActivity(const agentcore::Activity& a);
  void OnState(const agentcore::State& st);
  void OnChat(const agentcore::ChatMsg& m);

  // Hooks the shell calls.
  void startup(const core::ContextPtr& ctx);
  void shutdown();

  // What sessions report to. It refers to the controller weakly, so a session that outlives the
  // controller reports into nothing instead of keeping it alive.
  std::shared_ptr<agentcore::UI> ui() const { return ui_; }

 private:
  class AnswerSignal;
  explicit App(AppDeps deps);

  // The start-up update attempt, the first connection and the periodic attempts, in this order.
  void startupTask();
  // Ends the session and waits (up to kSessionEndLimit) until it has returned.
  void endAndWait();
  void sessionReturned(const std::shared_ptr<agentcore::SessionControl>& sess);

  core::ContextPtr context();
  void placeBottomRight(int width, int height);
  bool pipeSend(const uipipe::Msg& msg);
  std::string phase();
  std::shared_ptr<agentcore::SessionControl> session();

  const AppDeps deps_;
  std::shared_ptr<agentcore::UI> ui_;

  core::ContextPtr ctx_ = core::Context::background();
  std::mutex mu_;
  std::shared_ptr<agentcore::SessionControl> sess_;
  // sess_'s Run has returned: it is over, whatever it reported last.
  bool sessReturned_ = false;
  std::condition_variable sessCv_;
  agentcore::State state_;
  std::deque<agentcore::Activity> activities_;
  std::map<std::string, std::shared_ptr<AnswerSignal>> pending_;
  std::shared_ptr<const QuestionEvent> question_;
  bool compact_ = false;
  // Connection to a privileged service; no such service exists on this platform.
  std::ostream* pipe_ = nullptr;
};

}  // namespace tarnu::app
