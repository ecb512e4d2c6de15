#include <xkbcommon/xkbcommon.h>

#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/bridge_core.h"
#include "platform/linux/linux.h"
#include "platform/linux/scroll.h"
#include "platform/linux/wayland_capture.h"
#include "platform/linux/wayland_keymap.h"
#include "platform/linux/wayland_outputs.h"
#include "platform/linux/wayland_portal.h"

namespace tarnu::platform {
namespace {

using wayland::PortalOutcome;
using wayland::PortalSession;
using wayland::PortalStream;

// The person may take their time with the system's dialog; the end of the access ends the wait.
constexpr auto kConsentTimeout = std::chrono::minutes(2);
// The contract's start limit, for the stream once the session is granted.
constexpr auto kStreamStartTimeout = std::chrono::seconds(6);
// The dialog is still closing when the grant comes, and input before it has gone is lost.
constexpr auto kDialogClosing = std::chrono::seconds(1);
// A button sent right after a motion is lost: the compositor has not placed the pointer yet.
constexpr auto kMotionSettle = std::chrono::milliseconds(100);
// evdev button codes, as the portal wants them.
constexpr std::int32_t kBtnLeft = 0x110;
constexpr std::int32_t kBtnRight = 0x111;
// The portal's scroll axes.
constexpr std::uint32_t kAxisVertical = 0;
constexpr std::uint32_t kAxisHorizontal = 1;
constexpr std::uint32_t kShiftL = 0xffe1;
constexpr std::uint32_t kReturn = 0xff0d;
// Keysyms of the modifiers the contract's flags name, in the order they are pressed.
constexpr std::pair<EventFlags, std::uint32_t> kModifiers[] = {
    {kFlagControl, 0xffe3},    // Control_L
    {kFlagAlternate, 0xffe9},  // Alt_L
    {kFlagShift, kShiftL},
    {kFlagCommand, 0xffeb},  // Super_L
};

constexpr const char* kControlRefused =
    "remote control: remote interaction was not allowed in the system's sharing dialog";
constexpr const char* kStreamEnded = "screen sharing: the screen stream ended";
constexpr const char* kAccessEnded = "screen sharing: the access has ended";

std::string outcomeMessage(PortalOutcome outcome, const std::string& detail) {
  switch (outcome) {
    case PortalOutcome::kGranted:
      return "";
    case PortalOutcome::kMissing:
      return "screen sharing: the desktop offers no portal for remote desktop "
             "(xdg-desktop-portal with RemoteDesktop and ScreenCast)";
    case PortalOutcome::kCancelled:
      return "screen sharing: the person cancelled the system's sharing dialog";
    case PortalOutcome::kTimedOut:
      return "screen sharing: nobody answered the system's sharing dialog";
    case PortalOutcome::kAborted:
      return "screen sharing: the access ended before the sharing dialog was answered";
    case PortalOutcome::kFailed:
      break;
  }
  return "screen sharing: " + detail;
}

int outcomeCode(PortalOutcome outcome) {
  switch (outcome) {
    case PortalOutcome::kGranted:
      return kCaptureStarted;
    case PortalOutcome::kMissing:
      return kCaptureNoContent;
    case PortalOutcome::kCancelled:
    case PortalOutcome::kAborted:
      return kCaptureDenied;
    case PortalOutcome::kTimedOut:
      return kCaptureStartTimeout;
    case PortalOutcome::kFailed:
      break;
  }
  return kCaptureRefused;
}

// The keysym that types code point `cp`; a line break is the Return key.
std::uint32_t keysymFor(char32_t cp) {
  if (cp == U'\n' || cp == U'\r') return kReturn;
  return xkb_utf32_to_keysym(cp);
}

// The bridge on a Wayland compositor: displays from wl_output, capture and input through one
// xdg-desktop-portal session that the person grants in the system's dialog, frames from PipeWire.
class WaylandBridge final : public LinuxBridge {
 public:
  int trnSCKStart(DisplayID displayID, int maxWidth, int fps) override {
    std::lock_guard use(sessionMu_);
    auto portal = grantedSession();
    if (!portal.session) return portal.code;
    const PortalStream stream = streamOf(*portal.session, displayID);
    return capture_.start([&](std::unique_ptr<RunningCapture>& out) {
      // Its access may have ended since; its end then waits for the capture and stops what starts.
      if (!current(portal.session)) return fail(kAccessEnded), kCaptureDenied;
      std::unique_ptr<wayland::PipeWireCapture> capture;
      const int code =
          wayland::PipeWireCapture::start({.fd = portal.session->pipewireFd(),
                                           .node = stream.node,
                                           .maxWidth = maxWidth,
                                           .fps = fps},
                                          capture_.store(), kStreamStartTimeout, capture);
      if (code != kCaptureStarted) {
        fail("screen sharing: the screen stream did not start (" + std::to_string(code) + ")");
        return code;
      }
      out = std::make_unique<SessionCapture>(*this, std::move(capture), portal.session);
      captureAccess_ = portal.access;
      return kCaptureStarted;
    });
  }

  std::string captureKind() const override { return "pipewire"; }

  void trnMouse(std::uint32_t type, double x, double y, std::uint32_t, int) override {
    std::lock_guard use(sessionMu_);
    auto session = pointerSession();
    if (!session) return;
    if (x != pointerX_ || y != pointerY_) {
      const PortalStream s = streamAt(*session, x, y);
      if (!session->motion(s.node, x - s.x, y - s.y)) return fail(session->detail());
      pointerX_ = x;
      pointerY_ = y;
      movedAt_ = std::chrono::steady_clock::now();
    }
    const bool down = type == kLeftMouseDown || type == kRightMouseDown;
    const bool up = type == kLeftMouseUp || type == kRightMouseUp;
    if (!down && !up) return;
    std::this_thread::sleep_until(movedAt_ + kMotionSettle);
    const bool right = type == kRightMouseDown || type == kRightMouseUp;
    if (!session->button(right ? kBtnRight : kBtnLeft, down)) fail(session->detail());
  }

  void trnKey(KeyCode code, int down, EventFlags flags) override {
    std::lock_guard use(sessionMu_);
    auto session = keyboardSession();
    if (!session) return;
    // Each event carries exactly its modifiers: pressed around it, none left held.
    std::vector<std::uint32_t> held;
    for (const auto& [flag, keysym] : kModifiers) {
      if ((flags & flag) != 0) held.push_back(keysym);
    }
    bool ok = true;
    for (auto keysym : held) ok = ok && session->keysym(keysym, true);
    ok = ok && session->keysym(code, down != 0);
    for (auto it = held.rbegin(); it != held.rend(); ++it) ok = session->keysym(*it, false) && ok;
    if (!ok) fail(session->detail());
  }

  void trnScroll(int vertical, int horizontal) override {
    std::lock_guard use(sessionMu_);
    auto session = pointerSession();
    if (!session) return;
    // A positive vertical step of the portal scrolls down, the contract's up; a positive
    // horizontal one reaches clients as a scroll to the left, as the contract's does (seen with
    // GTK on mutter).
    const auto [up, left] = scrolled_.add(vertical, horizontal);
    if (up != 0 && !session->axisDiscrete(kAxisVertical, -up)) return fail(session->detail());
    if (left != 0 && !session->axisDiscrete(kAxisHorizontal, left)) fail(session->detail());
  }

  void trnType(const char32_t* chars, int count) override {
    std::lock_guard use(sessionMu_);
    auto session = keyboardSession();
    if (!session) return;
    for (int i = 0; i < count; ++i) typeCodePoint(*session, keymap(*session), chars[i]);
  }

  void beginRemoteSession(std::uint64_t access) override {
    std::lock_guard lock(stateMu_);
    if (access < access_ || (access == access_ && accessEnded_)) return;
    refusal_.clear();
    if (access == access_) return;
    if (asking_) asking_->abort();
    if (portal_) letGo_.push_back({access_, std::move(portal_)});
    access_ = access;
    accessEnded_ = false;
  }

  bool asksConsent() override {
    std::lock_guard lock(stateMu_);
    return !accessEnded_ && refusal_.empty() && (!portal_ || !portal_->alive());
  }

  std::string takeError() override {
    std::lock_guard lock(stateMu_);
    return std::exchange(error_, {});
  }

  void endRemoteSession(std::uint64_t access) override {
    std::vector<Owned> ended;  // closed last, outside the locks: closing calls the portal
    {
      std::lock_guard lock(stateMu_);
      if (access == access_) {
        accessEnded_ = true;
        if (asking_) asking_->abort();
        if (portal_) ended.push_back({access, std::move(portal_)});
      }
      for (auto& owned : letGo_) {
        if (owned.access <= access) ended.push_back(std::move(owned));
      }
      std::erase_if(letGo_, [](const Owned& owned) { return !owned.session; });
    }
    capture_.stopIf([&] { return captureAccess_ <= access; });
  }

 protected:
  std::vector<DisplayRect> displays() override { return wayland::listOutputs(); }

 private:
  // A capture of a portal stream, running while the session it streams from is the current
  // access's and alive; its end by itself is reported once.
  class SessionCapture final : public RunningCapture {
   public:
    SessionCapture(WaylandBridge& bridge, std::unique_ptr<wayland::PipeWireCapture> stream,
                   std::shared_ptr<PortalSession> session)
        : bridge_(bridge), session_(std::move(session)), stream_(std::move(stream)) {}

    bool running() override {
      // A capture of a session let go for a newer access is over, but not this access's to
      // report.
      if (!bridge_.current(session_)) return false;
      const bool closed = !session_->alive();
      if (!closed && stream_->running()) return true;
      if (!std::exchange(endReported_, true)) {
        bridge_.fail(closed ? "screen sharing: " + session_->detail() : kStreamEnded);
      }
      return false;
    }

   private:
    WaylandBridge& bridge_;
    const std::shared_ptr<PortalSession> session_;
    const std::unique_ptr<wayland::PipeWireCapture> stream_;  // stopped before its session goes
    bool endReported_ = false;
  };

  struct Granted {
    std::shared_ptr<PortalSession> session;
    int code = kCaptureStarted;
    std::uint64_t access = 0;
  };
  // A session and the access it was opened for.
  struct Owned {
    std::uint64_t access = 0;
    std::shared_ptr<PortalSession> session;
  };

  // The current access's granted session, opened through the system's dialog when there is none
  // and the access may ask; caller holds sessionMu_.
  Granted grantedSession() {
    auto session = std::make_shared<PortalSession>();
    std::shared_ptr<PortalSession> closed;  // let go outside the lock: closing calls the portal
    std::uint64_t access;
    {
      std::lock_guard lock(stateMu_);
      access = access_;
      // A declined dialog is not shown again for every request that follows.
      if (accessEnded_ || !refusal_.empty()) {
        error_ = accessEnded_ ? kAccessEnded : refusal_;
        return {nullptr, kCaptureDenied};
      }
      if (portal_ && portal_->alive()) return {portal_, kCaptureStarted, access};
      closed = std::move(portal_);
      asking_ = session;
    }
    closed.reset();
    const PortalOutcome answered = session->open(kConsentTimeout);
    std::lock_guard lock(stateMu_);
    asking_.reset();
    // A grant that comes after the access ended (or a newer one began) is not the new one's.
    const PortalOutcome outcome =
        accessEnded_ || access_ != access ? PortalOutcome::kAborted : answered;
    if (outcome != PortalOutcome::kGranted) {
      error_ = outcomeMessage(outcome, session->detail());
      if (outcome == PortalOutcome::kCancelled) refusal_ = error_;
      return {nullptr, outcomeCode(outcome)};
    }
    portal_ = session;
    pointerX_ = pointerY_ = -1;  // a new session knows nothing of the pointer
    keymap_.reset();
    inputFrom_ = std::chrono::steady_clock::now() + kDialogClosing;
    return {session, kCaptureStarted, access};
  }

  // Whether `session` is the current access's.
  bool current(const std::shared_ptr<PortalSession>& session) {
    std::lock_guard lock(stateMu_);
    return session == portal_ && !accessEnded_;
  }

  std::shared_ptr<PortalSession> pointerSession() { return inputSession(&PortalSession::pointer); }
  std::shared_ptr<PortalSession> keyboardSession() {
    return inputSession(&PortalSession::keyboard);
  }

  // The granted session when it may post input of the kind `granted` tells; caller holds
  // sessionMu_.
  std::shared_ptr<PortalSession> inputSession(bool (PortalSession::*granted)() const) {
    auto session = grantedSession().session;
    if (!session) return nullptr;
    if (!((*session).*granted)()) return fail(kControlRefused), nullptr;
    std::this_thread::sleep_until(inputFrom_);
    return session;
  }

  // The compositor's layout, loaded once per session; null when it cannot be had, and then
  // every keysym is sent.
  const wayland::Keymap* keymap(PortalSession& session) {
    if (!keymap_) keymap_ = wayland::Keymap::load();
    if (!keymap_) {
      // A headless seat gets its keyboard with the first key: a Shift tap changes nothing.
      session.keysym(kShiftL, true);
      session.keysym(kShiftL, false);
      keymap_ = wayland::Keymap::load();
    }
    return keymap_.get();
  }

  void typeCodePoint(PortalSession& session, const wayland::Keymap* keymap, char32_t cp) {
    const std::uint32_t keysym = keysymFor(cp);
    if (keysym == XKB_KEY_NoSymbol || (keymap != nullptr && !keymap->types(keysym))) {
      char code[16];
      std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(cp));
      return fail(std::string("typing: no key of the keyboard layout types ") + code);
    }
    if (!session.keysym(keysym, true) || !session.keysym(keysym, false)) fail(session.detail());
  }

  // The stream showing display `id`: the one at the output's position, else the first.
  static PortalStream streamOf(const PortalSession& session, DisplayID id) {
    const auto& streams = session.streams();
    const DisplayRect output = displayOf(wayland::listOutputs(), id);
    for (const auto& s : streams) {
      if (output.id != 0 && s.x == output.x && s.y == output.y) return s;
    }
    return streams.front();
  }

  // The stream whose monitor holds the global point (x, y), else the first.
  static PortalStream streamAt(const PortalSession& session, double x, double y) {
    for (const auto& s : session.streams()) {
      if (x >= s.x && y >= s.y && x < s.x + s.width && y < s.y + s.height) return s;
    }
    return session.streams().front();
  }

  void fail(std::string message) {
    std::lock_guard lock(stateMu_);
    error_ = std::move(message);
  }

  std::mutex sessionMu_;      // one opening or use of the portal session at a time
  std::mutex stateMu_;        // guards what follows up to error_; never held while waiting
  std::uint64_t access_ = 0;  // the access requests are made for
  bool accessEnded_ = false;
  std::string refusal_;  // why the person declined access_'s dialog; "" while it may show
  std::shared_ptr<PortalSession> portal_;  // access_'s granted session
  std::shared_ptr<PortalSession> asking_;  // the session whose dialog is open
  std::vector<Owned> letGo_;               // of earlier accesses, closed by their end
  std::string error_;
  std::chrono::steady_clock::time_point inputFrom_;  // when the last dialog has gone
  std::unique_ptr<wayland::Keymap> keymap_;
  ScrollAccumulator scrolled_;
  double pointerX_ = -1, pointerY_ = -1;  // where the last motion put the pointer
  std::chrono::steady_clock::time_point movedAt_;

  std::uint64_t captureAccess_ = 0;  // the running capture's access; under capture_'s lock
};

}  // namespace

std::shared_ptr<Bridge> newWaylandBridge() { return std::make_shared<WaylandBridge>(); }

}  // namespace tarnu::platform
