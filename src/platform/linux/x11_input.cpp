#include "platform/linux/x11_input.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/linux/scroll.h"
#include "platform/linux/x11_connection.h"

namespace tarnu::platform::x11 {
namespace {

using Clock = std::chrono::steady_clock;
// A keycode of the X server (tarnu's KeyCode is what the bridge posts: a keysym here).
using XKeyCode = unsigned int;

// How long a spare keycode keeps a character after its last use: a client reads the new keymap
// when it handles the key event, which must still find the character there.
constexpr auto kSpareHold = std::chrono::milliseconds(500);
// X's wheel buttons.
constexpr unsigned kWheelUp = 4, kWheelDown = 5, kWheelLeft = 6, kWheelRight = 7;

struct Spare {
  XKeyCode code = 0;
  KeySym sym = NoSymbol;  // NoSymbol while the keycode is empty
  Clock::time_point lastUse{};
};

int toInt(double v) { return static_cast<int>(std::lround(std::clamp(v, -1e9, 1e9))); }

// The keysym that stands for a Unicode character: Latin-1 keysyms equal their code points, the
// others are the code point with 0x01000000 added; control characters map to their keys.
KeySym keysymFor(char32_t c) {
  switch (c) {
    case U'\n':
    case U'\r':
      return XK_Return;
    case U'\t':
      return XK_Tab;
    case U'\b':
      return XK_BackSpace;
    case 0x1b:
      return XK_Escape;
    case 0x7f:
      return XK_Delete;
    default:
      break;
  }
  if (c < 0x20 || (c >= 0x80 && c < 0xa0)) return NoSymbol;
  if (c < 0x100) return c;
  return 0x01000000 | c;
}

}  // namespace

struct InputInjector::Impl {
  std::string displayName;
  std::mutex mu;
  std::condition_variable restoreCond;
  std::unique_ptr<Connection> conn;
  Display* dpy = nullptr;
  int minCode = 0, maxCode = 0, symsPerCode = 0;
  std::vector<KeySym> keymap;  // the core keymap, symsPerCode entries per keycode from minCode
  std::vector<Spare> spares;
  ScrollAccumulator scrolled;
  bool stopping = false;
  std::thread restorer;

  // Opens (or after a lost server re-opens) the connection; false when there is no server.
  bool ready() {
    if (conn && !conn->broken()) {
      drainEvents();
      return true;
    }
    spares.clear();
    conn = Connection::open(displayName);
    if (!conn) return false;
    dpy = conn->get();
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(dpy, &event, &error, &major, &minor)) {
      conn.reset();
      return false;
    }
    loadKeymap();
    for (int code = minCode; code <= maxCode; ++code) {
      if (isEmpty(code)) spares.push_back({static_cast<XKeyCode>(code)});
    }
    return true;
  }

  void loadKeymap() {
    XDisplayKeycodes(dpy, &minCode, &maxCode);
    KeySym* syms = XGetKeyboardMapping(dpy, static_cast<::KeyCode>(minCode), maxCode - minCode + 1,
                                       &symsPerCode);
    keymap.assign(syms, syms + (maxCode - minCode + 1) * symsPerCode);
    XFree(syms);
  }

  bool isEmpty(int code) const {
    for (int i = 0; i < symsPerCode; ++i) {
      if (keymap[(code - minCode) * symsPerCode + i] != NoSymbol) return false;
    }
    return true;
  }

  // Keymap changes reach this connection as events too; reading them keeps the queue short and
  // Xlib's own keymap current.
  void drainEvents() {
    bool mapping = false;
    while (XPending(dpy) > 0) {
      XEvent event;
      XNextEvent(dpy, &event);
      if (event.type == MappingNotify) {
        XRefreshKeyboardMapping(&event.xmapping);
        mapping = true;
      }
    }
    if (mapping) loadKeymap();
  }

  bool isSpare(int code) const {
    return std::any_of(spares.begin(), spares.end(),
                       [&](const Spare& s) { return s.code == static_cast<XKeyCode>(code); });
  }

  // The layout's keycode whose first (unshifted) or second (shifted) column holds `sym`, with
  // `shift` telling which; 0 when the layout lacks it. Spare keycodes are left to borrow(), which
  // keeps their time of use.
  XKeyCode find(KeySym sym, bool& shift) {
    for (int level : {0, 1}) {
      if (level >= symsPerCode) break;
      for (int code = minCode; code <= maxCode; ++code) {
        if (keymap[(code - minCode) * symsPerCode + level] == sym && !isSpare(code)) {
          shift = level == 1;
          return static_cast<XKeyCode>(code);
        }
      }
    }
    return 0;
  }

  // A spare keycode carrying `sym` in every column, so that no modifier changes what it types.
  XKeyCode borrow(KeySym sym) {
    Spare* chosen = nullptr;
    for (auto& s : spares) {
      if (s.sym == sym) {
        chosen = &s;
        break;
      }
      if (chosen == nullptr || (s.sym == NoSymbol && chosen->sym != NoSymbol) ||
          (s.sym != NoSymbol && chosen->sym != NoSymbol && s.lastUse < chosen->lastUse)) {
        chosen = &s;
      }
    }
    if (chosen == nullptr) return 0;
    if (chosen->sym != sym) {
      KeySym syms[2] = {sym, sym};
      XChangeKeyboardMapping(dpy, chosen->code, 2, syms, 1);
      XSync(dpy, False);
      chosen->sym = sym;
    }
    chosen->lastUse = Clock::now();
    if (!restorer.joinable()) restorer = std::thread([this] { restoreLoop(); });
    restoreCond.notify_all();
    return chosen->code;
  }

  void restore(Spare& s) {
    KeySym none = NoSymbol;
    XChangeKeyboardMapping(dpy, s.code, 1, &none, 1);
    s.sym = NoSymbol;
  }

  // Empties each spare keycode once it has not been used for kSpareHold.
  void restoreLoop() {
    std::unique_lock lock(mu);
    while (!stopping) {
      auto wakeAt = Clock::time_point::max();
      auto now = Clock::now();
      bool changed = false;
      for (auto& s : spares) {
        if (s.sym == NoSymbol) continue;
        if (now - s.lastUse >= kSpareHold) {
          if (conn && !conn->broken()) restore(s);
          s.sym = NoSymbol;
          changed = true;
        } else {
          wakeAt = std::min(wakeAt, s.lastUse + kSpareHold);
        }
      }
      if (changed && conn) XSync(dpy, False);
      if (wakeAt == Clock::time_point::max()) {
        restoreCond.wait(lock);
      } else {
        restoreCond.wait_until(lock, wakeAt);
      }
    }
  }

  void pressModifier(KeySym sym, bool down) {
    XKeyCode code = XKeysymToKeycode(dpy, sym);
    if (code != 0) XTestFakeKeyEvent(dpy, code, down, CurrentTime);
  }

  void modifiers(EventFlags flags, bool down) {
    if (flags & kFlagShift) pressModifier(XK_Shift_L, down);
    if (flags & kFlagControl) pressModifier(XK_Control_L, down);
    if (flags & kFlagAlternate) pressModifier(XK_Alt_L, down);
    if (flags & kFlagCommand) pressModifier(XK_Super_L, down);
  }

  // Presses and releases the key that types `sym`, with Shift when its layout level needs it.
  void typeSym(KeySym sym) {
    bool shift = false;
    XKeyCode code = currentGroup() == 0 ? find(sym, shift) : 0;
    if (code == 0) {
      code = borrow(sym);
      shift = false;
    }
    if (code == 0) return;
    if (shift) pressModifier(XK_Shift_L, true);
    XTestFakeKeyEvent(dpy, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy, code, False, CurrentTime);
    if (shift) pressModifier(XK_Shift_L, false);
  }

  // The active layout group; the core keymap's first two columns describe group 0 only.
  int currentGroup() {
    XkbStateRec state;
    if (XkbGetState(dpy, XkbUseCoreKbd, &state) != Success) return 0;
    return state.group;
  }

  void typeCodePoint(char32_t c) {
    KeySym sym = keysymFor(c);
    if (sym != NoSymbol) typeSym(sym);
  }
};

InputInjector::InputInjector(std::string displayName) : impl_(std::make_unique<Impl>()) {
  impl_->displayName = std::move(displayName);
}

InputInjector::~InputInjector() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->restoreCond.notify_all();
  if (impl_->restorer.joinable()) impl_->restorer.join();
  if (impl_->conn && !impl_->conn->broken()) {
    for (auto& s : impl_->spares) {
      if (s.sym != NoSymbol) impl_->restore(s);
    }
    XSync(impl_->dpy, False);
  }
}

void InputInjector::mouse(std::uint32_t type, double x, double y) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->ready()) return;
  Display* dpy = impl_->dpy;
  XTestFakeMotionEvent(dpy, -1, toInt(x), toInt(y), CurrentTime);
  switch (type) {
    case kLeftMouseDown:
    case kLeftMouseUp:
      XTestFakeButtonEvent(dpy, Button1, type == kLeftMouseDown, CurrentTime);
      break;
    case kRightMouseDown:
    case kRightMouseUp:
      XTestFakeButtonEvent(dpy, Button3, type == kRightMouseDown, CurrentTime);
      break;
    default:  // moved and dragged: the motion alone
      break;
  }
  XFlush(dpy);
}

void InputInjector::key(KeyCode keysym, bool down, EventFlags flags) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->ready()) return;
  bool shift = false;
  XKeyCode code = impl_->find(keysym, shift);
  if (code == 0) code = impl_->borrow(keysym);
  if (code == 0) return;
  if (down) impl_->modifiers(flags, true);
  XTestFakeKeyEvent(impl_->dpy, code, down, CurrentTime);
  if (!down) impl_->modifiers(flags, false);
  XFlush(impl_->dpy);
}

void InputInjector::scroll(int vertical, int horizontal) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->ready()) return;
  auto wheel = [&](int n, unsigned positive, unsigned negative) {
    unsigned button = n > 0 ? positive : negative;
    for (int i = 0; i < std::abs(n); ++i) {
      XTestFakeButtonEvent(impl_->dpy, button, True, CurrentTime);
      XTestFakeButtonEvent(impl_->dpy, button, False, CurrentTime);
    }
  };
  const auto clicks = impl_->scrolled.add(vertical, horizontal);
  wheel(clicks.vertical, kWheelUp, kWheelDown);
  wheel(clicks.horizontal, kWheelLeft, kWheelRight);
  XFlush(impl_->dpy);
}

void InputInjector::type(const char32_t* chars, int count) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->ready()) return;
  for (int i = 0; i < count; ++i) impl_->typeCodePoint(chars[i]);
  XFlush(impl_->dpy);
}

}  // namespace tarnu::platform::x11
