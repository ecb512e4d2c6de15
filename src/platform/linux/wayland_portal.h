#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarnu::platform::wayland {

// One monitor the person chose to share: its PipeWire node and where it lies on the desktop.
struct PortalStream {
  std::uint32_t node = 0;
  int x = 0, y = 0, width = 0, height = 0;
};

// How opening a session ended.
enum class PortalOutcome {
  kGranted,
  kMissing,    // no desktop portal with RemoteDesktop and ScreenCast on the session bus
  kCancelled,  // the person cancelled the dialog
  kTimedOut,   // nobody answered the dialog in time
  kAborted,    // abort() was called while the dialog was open
  kFailed,     // the portal refused a step or broke off
};

// One combined RemoteDesktop + ScreenCast session of xdg-desktop-portal, on a private connection
// to the session bus, with a thread of its own that receives the portal's signals.
class PortalSession {
 public:
  struct Impl;

  PortalSession();
  // Closes the session with the portal.
  ~PortalSession();
  PortalSession(const PortalSession&) = delete;
  PortalSession& operator=(const PortalSession&) = delete;

  // Goes through CreateSession, SelectDevices, SelectSources and Start (the consent dialog) and
  // OpenPipeWireRemote, waiting up to `timeout` for each answer. On failure, detail() says why.
  PortalOutcome open(std::chrono::milliseconds timeout);
  // Ends a waiting open() with kAborted; safe from any thread, also before or after open().
  void abort();
  std::string detail() const;

  // What the person granted; valid after a kGranted open().
  const std::vector<PortalStream>& streams() const;
  bool pointer() const;
  bool keyboard() const;
  // The PipeWire remote of the streams; the session keeps it open.
  int pipewireFd() const;
  // False once the desktop has closed the session.
  bool alive() const;

  // Input into stream `node`'s monitor; false with detail() set when the portal refused it.
  bool motion(std::uint32_t node, double x, double y);
  bool button(std::int32_t evdevButton, bool down);
  bool axisDiscrete(std::uint32_t axis, std::int32_t steps);
  bool keysym(std::uint32_t keysym, bool down);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnu::platform::wayland
