#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tarnu::platform {

// A display of the platform: a CoreGraphics display id on darwin, the name atom of an XRandR
// monitor on X11. Never 0 for a real display.
using DisplayID = std::uint32_t;
// A key as the platform posts it: a virtual key code (CGKeyCode, 16 bits) on darwin, an X keysym
// on X11.
using KeyCode = std::uint32_t;
// Modifier flags of a key event, with the darwin masks on every platform (CGEventFlags).
using EventFlags = std::uint64_t;

// The most displays the agent asks for.
inline constexpr int kMaxDisplays = 16;

// Mouse event types (CGEventType values).
inline constexpr std::uint32_t kLeftMouseDown = 1;
inline constexpr std::uint32_t kLeftMouseUp = 2;
inline constexpr std::uint32_t kRightMouseDown = 3;
inline constexpr std::uint32_t kRightMouseUp = 4;
inline constexpr std::uint32_t kMouseMoved = 5;
inline constexpr std::uint32_t kLeftMouseDragged = 6;
// Mouse buttons (CGMouseButton values).
inline constexpr std::uint32_t kMouseButtonLeft = 0;
inline constexpr std::uint32_t kMouseButtonRight = 1;

// Modifier masks (kCGEventFlagMaskShift, …Control, …Alternate, …Command).
inline constexpr EventFlags kFlagShift = 0x20000;
inline constexpr EventFlags kFlagControl = 0x40000;
inline constexpr EventFlags kFlagAlternate = 0x80000;
inline constexpr EventFlags kFlagCommand = 0x100000;

// Results of trnSCKStart.
inline constexpr int kCaptureStarted = 0;
inline constexpr int kCaptureNoContent =
    -2;  // capturable content unavailable (no permission, no server)
inline constexpr int kCaptureNoDisplay = -3;     // the content lists no display
inline constexpr int kCaptureNoOutput = -4;      // the frame output could not be attached
inline constexpr int kCaptureRefused = -5;       // the stream refused to start
inline constexpr int kCaptureStartTimeout = -6;  // no outcome within the start limit
inline constexpr int kCaptureDenied = -7;  // the person did not allow it in the system's dialog

// The native layer: privacy permissions, display geometry, one continuous screen capture and
// synthetic input. Results are plain numbers, as the native functions return them; the functions
// log nothing and never throw. Every function may be called from any thread.
//
// On darwin each member is the C function of the same name (Objective-C bridge, not built here),
// trnType with the code points as UTF-16:
//   int  trnScreenAccess(int request);
//   int  trnAXTrusted(int prompt);
//   int  trnDisplays(CGDirectDisplayID* ids, int max);
//   void trnBounds(CGDirectDisplayID id, double* x, double* y, double* width, double* height);
//   void trnDisplay(double* width, double* height);
//   void trnInitCG(void);
//   int  trnSCKStart(CGDirectDisplayID displayID, int maxWidth, int fps);
//   int64_t trnSCKFrame(uint8_t* dst, uint64_t dstSize, int32_t* width, int32_t* height,
//                       int64_t last, int timeoutMs);
//   void trnSCKStop(void);
//   void trnMouse(CGEventType type, double x, double y, CGMouseButton button, int clickState);
//   void trnKey(CGKeyCode code, int down, CGEventFlags flags);
//   void trnScroll(int vertical, int horizontal);
//   void trnType(const UniChar* chars, int count);
// Coordinates are points of the global display space, (0,0) at the top-left corner of the main
// display on darwin and of the root window on X11 (where points are pixels).
class Bridge {
 public:
  virtual ~Bridge() = default;

  // --- Permissions ---

  // 1 when screen recording is allowed, else 0; a non-zero request lets the system ask the user.
  virtual int trnScreenAccess(int request) = 0;
  // 1 when the process may post input events, else 0; a non-zero prompt lets the system ask.
  virtual int trnAXTrusted(int prompt) = 0;

  // --- Displays ---

  // Writes up to `max` ids of the active displays into `ids`, the main display first; when none is
  // active (or the query fails), the online displays instead. Returns the number written, 0..max.
  virtual int trnDisplays(DisplayID* ids, int max) = 0;
  // The bounds of display `id` in the global space; all four 0 for an unknown id.
  virtual void trnBounds(DisplayID id, double& x, double& y, double& width, double& height) = 0;
  // The size of the main display (0 × 0 when there is none).
  virtual void trnDisplay(double& width, double& height) = 0;
  // Makes the process's first contact with the display system at start-up; no result.
  virtual void trnInitCG() = 0;

  // --- Continuous capture (one per process) ---
  //
  // The newest frame is kept in a shared buffer and numbered by a counter that starts at 0, only
  // grows and survives stops and starts; a caller asks for a frame newer than the one it has.

  // Starts capturing display `displayID` (the main display when the id is unknown) at no more than
  // `fps` frames per second, scaled down to `maxWidth` pixels wide when `maxWidth` > 0 and the
  // display is wider (height scaled by the same factor, rounded down). Blocks until the capture
  // runs or has failed, at most about 6 seconds; when asksConsent() was true, up to a couple of
  // minutes more while the system's dialog waits for the person (a new access or the end of the
  // access ends that wait). Returns kCaptureStarted or a negative kCapture… code; the caller treats
  // every non-zero code alike and finds the reason in takeError().
  virtual int trnSCKStart(DisplayID displayID, int maxWidth, int fps) = 0;
  // The newest frame if it is newer than `last`, waiting up to `timeoutMs` milliseconds for one:
  //  - n > 0, n ≠ last: frame n written into `dst` as width·height·4 bytes R, G, B, A (A = 255),
  //    rows packed; width and height set.
  //  - n = last: nothing newer in time; dst, width and height untouched.
  //  - n < 0: frame −n is newer but does not fit into `dstSize` bytes; width and height set so that
  //    the caller can allocate width·height·4 bytes and ask again; dst untouched.
  virtual std::int64_t trnSCKFrame(std::uint8_t* dst, std::uint64_t dstSize, std::int32_t& width,
                                   std::int32_t& height, std::int64_t last, int timeoutMs) = 0;
  // Stops the running capture, if any, waiting up to about 2 seconds; safe when nothing runs.
  // The last frame stays available to trnSCKFrame.
  virtual void trnSCKStop() = 0;
  // What the continuous capture runs on, as the viewer is told: "screencapturekit" on darwin,
  // "x11-shm" on X11, "pipewire" on Wayland.
  virtual std::string captureKind() const = 0;

  // Which start the running capture belongs to: a number that grows with every successful
  // trnSCKStart, 0 when nothing runs, also when the capture ended by itself (its display or the
  // display server went away) or its desktop session was let go for a newer access. A frame source
  // remembers it so that closing an old source cannot stop a newer capture.
  virtual std::uint64_t captureSerial() = 0;
  // Stops the running capture only when it is the one started as `serial`.
  virtual void stopCapture(std::uint64_t serial) = 0;

  // --- Input ---

  // Posts a mouse event of `type` (kLeftMouseDown … kLeftMouseDragged) at (x, y) for `button`,
  // with `clickState` the click count of a down or up event (2 for the second click of a double
  // click). The pointer moves to (x, y).
  virtual void trnMouse(std::uint32_t type, double x, double y, std::uint32_t button,
                        int clickState) = 0;
  // Posts a key press (`down` non-zero) or release of `code` with exactly the modifiers `flags`.
  virtual void trnKey(KeyCode code, int down, EventFlags flags) = 0;
  // Posts a scroll-wheel event at the pointer: distances in pixels, positive `vertical` scrolls up
  // (content moves down), positive `horizontal` scrolls left.
  virtual void trnScroll(int vertical, int horizontal) = 0;
  // Types the `count` Unicode code points at `chars` (a press and a release each) whatever the
  // keyboard layout. The darwin bridge calls trnType once per UTF-16 code unit of each, so that a
  // code point beyond the first plane goes out as its two surrogate units, each in a press and a
  // release of its own.
  virtual void trnType(const char32_t* chars, int count) = 0;

  // --- The desktop's consent (Wayland) ---
  //
  // Where the desktop shares its screen and input only through a session the person grants in a
  // dialog of the system, the first capture start or input opens that session (the dialog) and
  // later ones reuse it. The session belongs to one access of a supporter, numbered by a count
  // that grows with every access of the process: a newer access never uses an older one's
  // session and gets a dialog of its own. A dialog the person declined is not shown again for the
  // same access: its capture starts and input fail with the refusal's reason, until its supporter
  // starts the screen anew. Elsewhere these have nothing to do.

  // Capture starts and input from now on are made for access `access`: when it is newer than the
  // one before, that one's session and a dialog of it still waiting are let go at once (closed by
  // its endRemoteSession()). Each call lets the dialog show once more after a refusal (a
  // supporter's explicit start of the screen); an older or ended access changes nothing. Returns at
  // once and waits for nothing, so it may be called under a lock.
  virtual void beginRemoteSession(std::uint64_t /*access*/) {}
  // True when the next capture start or input will show the system's dialog.
  virtual bool asksConsent() { return false; }
  // Why the last capture start failed, the capture ended by itself or an input was not posted,
  // for the supporter; "" when nothing failed since the last call, which clears it.
  virtual std::string takeError() { return {}; }
  // Access `access` ended: ends its session and its capture, and a dialog of it still waiting,
  // without waiting for the person; never a newer access's. Until the next access begins, capture
  // starts and input fail without a dialog.
  virtual void endRemoteSession(std::uint64_t /*access*/) {}
};

}  // namespace tarnu::platform
