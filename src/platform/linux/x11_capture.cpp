#include "platform/linux/x11_capture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/linux/pixels.h"
#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_monitors.h"

namespace tarnu::platform::x11 {

// --- CaptureStream ---

namespace {

using Clock = std::chrono::steady_clock;

// How far outside the monitor the pointer may be and still have its picture reach into it.
constexpr int kCursorReach = 64;

// One shared-memory picture of the monitor.
struct Slot {
  XShmSegmentInfo shm{.shmseg = 0, .shmid = -1, .shmaddr = nullptr, .readOnly = False};
  XImage* image = nullptr;
  bool attached = false;
};

bool near(const DisplayRect& m, int x, int y, int margin) {
  return x >= m.x - margin && x < m.x + m.width + margin && y >= m.y - margin &&
         y < m.y + m.height + margin;
}

}  // namespace

struct CaptureStream::Impl {
  std::shared_ptr<FrameStore> store;
  std::unique_ptr<Connection> conn;
  Display* dpy = nullptr;
  Window root = 0;
  DisplayID id = 0;
  DisplayRect monitor;
  int maxWidth = 0;  // the store scales the frames down to it
  Clock::duration interval{};
  Slot slots[2];
  int next = 0;

  Damage damage = 0;
  int damageEvent = 0;
  bool damagePending = true;
  XserverRegion parts = 0;
  bool hasFixes = false;
  int fixesEvent = 0;
  bool cursorChanged = false;
  bool hasRandr = false;
  int randrEvent = 0;
  bool geometryChanged = false;
  int pointerX = INT_MIN, pointerY = INT_MIN;  // where the last frame drew the pointer
  unsigned long cursorSerial = 0;
  std::vector<std::uint32_t> cursorPixels;

  int wakeFd = -1;
  std::atomic<bool> stopping{false};
  bool lost = false;               // the monitor is gone or its picture cannot be had any more
  std::atomic<bool> ended{false};  // lost, or the server went away: no frame will come
  std::thread thread;

  ~Impl() {
    if (thread.joinable()) {
      stopping = true;
      std::uint64_t one = 1;
      [[maybe_unused]] auto written = ::write(wakeFd, &one, sizeof one);
      thread.join();
    }
    store->retain();
    if (conn) {
      // A connection whose server went away takes no more requests: Xlib would wait for ever.
      const bool alive = !conn->broken();
      destroySlots(alive);
      if (alive && damage != 0) XDamageDestroy(dpy, damage);
      if (alive && parts != 0) XFixesDestroyRegion(dpy, parts);
      if (alive) conn->takeError();
    }
    if (wakeFd >= 0) ::close(wakeFd);
  }

  int setup(const std::string& displayName, DisplayID wanted, int fps) {
    conn = Connection::open(displayName);
    if (!conn) return kCaptureNoContent;
    dpy = conn->get();
    root = DefaultRootWindow(dpy);
    auto monitors = listMonitors(dpy);
    if (monitors.empty()) return kCaptureNoDisplay;
    monitor = monitors.front();
    for (const auto& m : monitors) {
      if (m.id == wanted) monitor = m;
    }
    id = monitor.id;
    interval = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) /
               std::clamp(fps, 1, 120);
    if (!XShmQueryExtension(dpy) || !createSlots()) return kCaptureNoOutput;
    watchChanges();
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) return kCaptureRefused;
    try {
      thread = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      return kCaptureRefused;
    }
    return kCaptureStarted;
  }

  // Damage of the screen, cursor changes and screen reconfiguration arrive as events.
  void watchChanges() {
    int error = 0, major = 0, minor = 0;
    if (XFixesQueryExtension(dpy, &fixesEvent, &error) && XFixesQueryVersion(dpy, &major, &minor) &&
        major >= 2) {
      hasFixes = true;
      XFixesSelectCursorInput(dpy, root, XFixesDisplayCursorNotifyMask);
      parts = XFixesCreateRegion(dpy, nullptr, 0);
    }
    if (XDamageQueryExtension(dpy, &damageEvent, &error) &&
        XDamageQueryVersion(dpy, &major, &minor)) {
      damage = XDamageCreate(dpy, root, XDamageReportNonEmpty);
    }
    if (XRRQueryExtension(dpy, &randrEvent, &error)) {
      hasRandr = true;
      XRRSelectInput(dpy, root, RRScreenChangeNotifyMask);
    }
    if (conn->takeError() != 0) {
      // Without damage reports the thread grabs at the requested rate instead.
      damage = 0;
    }
  }

  bool createSlots() {
    for (auto& slot : slots) {
      if (!createSlot(slot)) {
        destroySlots();
        return false;
      }
    }
    return true;
  }

  bool createSlot(Slot& slot) {
    int screen = DefaultScreen(dpy);
    slot.image = XShmCreateImage(dpy, DefaultVisual(dpy, screen), DefaultDepth(dpy, screen),
                                 ZPixmap, nullptr, &slot.shm, monitor.width, monitor.height);
    // Frames are handed on as B, G, R, X words; other visuals are left to the screenshot path.
    if (slot.image == nullptr || slot.image->bits_per_pixel != 32 ||
        slot.image->byte_order != LSBFirst || slot.image->red_mask != 0xff0000 ||
        slot.image->green_mask != 0xff00 || slot.image->blue_mask != 0xff) {
      return false;
    }
    std::size_t size = static_cast<std::size_t>(slot.image->bytes_per_line) * monitor.height;
    // Owner-only, and removed as soon as the server holds it: no other user can read the screen.
    slot.shm.shmid = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (slot.shm.shmid < 0) return false;
    void* address = ::shmat(slot.shm.shmid, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
      ::shmctl(slot.shm.shmid, IPC_RMID, nullptr);
      return false;
    }
    slot.shm.shmaddr = slot.image->data = static_cast<char*>(address);
    slot.shm.readOnly = False;
    XShmAttach(dpy, &slot.shm);
    int error = conn->takeError();
    ::shmctl(slot.shm.shmid, IPC_RMID, nullptr);
    if (error != 0) return false;
    slot.attached = true;
    return true;
  }

  void destroySlots(bool serverAlive = true) {
    for (auto& slot : slots) {
      if (slot.attached && serverAlive) XShmDetach(dpy, &slot.shm);
      if (slot.shm.shmaddr != nullptr) ::shmdt(slot.shm.shmaddr);
      if (slot.image != nullptr) {
        slot.image->data = nullptr;
        XDestroyImage(slot.image);
      }
      slot = Slot{};
    }
    if (serverAlive) conn->takeError();
  }

  void run() {
    bool dirty = true;  // the first frame comes at once
    auto nextAllowed = Clock::now();
    while (!stopping) {
      drainEvents();
      if (conn->broken() || lost) {
        ended = true;
        waitForStop();
        continue;
      }
      if (geometryChanged) {
        geometryChanged = false;
        dirty = refreshGeometry() || dirty;
        continue;
      }
      auto now = Clock::now();
      if (now < nextAllowed) {
        waitFor(nextAllowed - now);
        continue;
      }
      if (damage == 0) dirty = true;
      if (takeDamage()) dirty = true;
      if (cursorChanged) dirty = true;
      cursorChanged = false;
      if (!dirty && pointerMoved()) dirty = true;
      if (!dirty) {
        waitFor(interval);
        continue;
      }
      nextAllowed = now + interval;
      if (grab()) {
        dirty = false;
      } else {
        geometryChanged = true;  // the usual cause: the screen changed size under us
      }
    }
  }

  void drainEvents() {
    while (XPending(dpy) > 0) {
      XEvent event;
      XNextEvent(dpy, &event);
      if (damage != 0 && event.type == damageEvent + XDamageNotify) {
        damagePending = true;
      } else if (hasFixes && event.type == fixesEvent + XFixesCursorNotify) {
        cursorChanged = true;
      } else if (hasRandr && event.type == randrEvent + RRScreenChangeNotify) {
        XRRUpdateConfiguration(&event);
        geometryChanged = true;
      }
    }
  }

  // Sleeps until `duration` has passed, an X event arrives or the stream is stopped.
  void waitFor(Clock::duration duration) {
    if (XPending(dpy) > 0) return;
    pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(duration).count();
    ::poll(fds, 2, static_cast<int>(std::clamp<std::int64_t>(ms, 1, 1000)));
  }

  void waitForStop() {
    pollfd fd{wakeFd, POLLIN, 0};
    ::poll(&fd, 1, 1000);
  }

  // Whether the screen changed inside the monitor since the last look; clears the damage.
  bool takeDamage() {
    if (!damagePending) return false;
    damagePending = false;
    int screen = DefaultScreen(dpy);
    bool wholeScreen = monitor.x <= 0 && monitor.y <= 0 &&
                       monitor.x + monitor.width >= DisplayWidth(dpy, screen) &&
                       monitor.y + monitor.height >= DisplayHeight(dpy, screen);
    if (parts == 0 || wholeScreen) {
      // Any damage is inside: no need to ask where it lies.
      XDamageSubtract(dpy, damage, None, None);
      return true;
    }
    XDamageSubtract(dpy, damage, None, parts);
    int count = 0;
    XRectangle bounds;
    XRectangle* rects = XFixesFetchRegionAndBounds(dpy, parts, &count, &bounds);
    bool hit = false;
    for (int i = 0; i < count && !hit; ++i) {
      const auto& r = rects[i];
      hit = r.x < monitor.x + monitor.width && r.x + r.width > monitor.x &&
            r.y < monitor.y + monitor.height && r.y + r.height > monitor.y;
    }
    if (rects != nullptr) XFree(rects);
    return hit;
  }

  bool pointerMoved() {
    if (!hasFixes) return false;  // no cursor is drawn, so its moves change nothing
    Window rootReturn = 0, child = 0;
    int x = 0, y = 0, winX = 0, winY = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(dpy, root, &rootReturn, &child, &x, &y, &winX, &winY, &mask)) return false;
    if (x == pointerX && y == pointerY) return false;
    return near(monitor, x, y, kCursorReach) || near(monitor, pointerX, pointerY, kCursorReach);
  }

  bool grab() {
    Slot& slot = slots[next];
    if (!XShmGetImage(dpy, root, slot.image, monitor.x, monitor.y, AllPlanes)) {
      conn->takeError();
      return false;
    }
    auto* pixels = reinterpret_cast<std::uint8_t*>(slot.image->data);
    std::size_t stride = static_cast<std::size_t>(slot.image->bytes_per_line);
    drawCursor(pixels, stride);
    store->publish({pixels, monitor.width, monitor.height, stride, maxWidth});
    next = 1 - next;
    return true;
  }

  void drawCursor(std::uint8_t* pixels, std::size_t stride) {
    if (!hasFixes) return;
    XFixesCursorImage* cursor = XFixesGetCursorImage(dpy);
    if (cursor == nullptr) return;
    pointerX = cursor->x;
    pointerY = cursor->y;
    std::size_t count = static_cast<std::size_t>(cursor->width) * cursor->height;
    if (cursor->cursor_serial != cursorSerial || cursorPixels.size() != count) {
      // XFixes hands each pixel in an unsigned long; keep a packed copy per cursor shape.
      cursorSerial = cursor->cursor_serial;
      cursorPixels.resize(count);
      for (std::size_t i = 0; i < count; ++i) {
        cursorPixels[i] = static_cast<std::uint32_t>(cursor->pixels[i]);
      }
    }
    blendArgbOverBgrx(cursorPixels.data(), cursor->width, cursor->height,
                      cursor->x - cursor->xhot - monitor.x, cursor->y - cursor->yhot - monitor.y,
                      pixels, monitor.width, monitor.height, stride);
    XFree(cursor);
  }

  // Follows the monitor to its new place or size; true when frames must be grabbed anew.
  bool refreshGeometry() {
    auto monitors = listMonitors(dpy);
    auto it = std::find_if(monitors.begin(), monitors.end(), [&](auto& m) { return m.id == id; });
    if (it == monitors.end()) {
      lost = true;
      return false;
    }
    if (it->x == monitor.x && it->y == monitor.y && it->width == monitor.width &&
        it->height == monitor.height) {
      return true;
    }
    store->retain();  // the published frame lives in the memory about to go
    destroySlots();
    monitor = *it;
    if (!createSlots()) lost = true;
    next = 0;
    return !lost;
  }
};

CaptureStream::CaptureStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

CaptureStream::~CaptureStream() = default;

bool CaptureStream::running() { return !impl_->ended; }

int CaptureStream::start(const std::string& displayName, DisplayID id, int maxWidth, int fps,
                         std::shared_ptr<FrameStore> store, std::unique_ptr<CaptureStream>& out) {
  auto impl = std::make_unique<Impl>();
  impl->store = std::move(store);
  impl->maxWidth = maxWidth;
  int code = impl->setup(displayName, id, fps);
  if (code != kCaptureStarted) return code;
  out.reset(new CaptureStream(std::move(impl)));
  return kCaptureStarted;
}

}  // namespace tarnu::platform::x11
