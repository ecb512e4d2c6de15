// tarnu-input-lock: holds the person's input lock on an X11 desktop for the agent. It floats every
// physical keyboard and pointer off its master, so that only the agent's XTest devices move the
// desktop, and puts each back where it was once the lock ends. It runs as a process of its own so
// that the way out never depends on the agent: the lock ends when the agent closes its end of
// standard input (which is also what the agent's crash looks like) or writes to it, when
// Ctrl+Alt+Del is pressed on a locked keyboard, or on SIGTERM, SIGINT or SIGHUP.
//
// Standard output: "locked N" once N devices are floated, or "error TEXT" when nothing could be
// locked; "escape" when the person pressed Ctrl+Alt+Del. A device plugged in while locked is
// floated too. Each device is marked before it is floated (platform/linux/x11_lock_marks.h), so
// that the agent can give the devices back should this process be killed.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <string_view>

#include "platform/linux/x11_lock_marks.h"

namespace {

int xErrors = 0;
volatile sig_atomic_t endingSignal = 0;

int countError(Display*, XErrorEvent*) {
  ++xErrors;
  return 0;
}

void onEndingSignal(int) { endingSignal = 1; }

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The server's virtual devices carry the agent's own input; they can be neither floated nor
// locked.
bool isVirtual(std::string_view name) {
  return name.ends_with(" XTEST pointer") || name.ends_with(" XTEST keyboard");
}

bool isPhysicalSlave(const XIDeviceInfo& d) {
  return (d.use == XISlavePointer || d.use == XISlaveKeyboard) && !isVirtual(d.name);
}

class Lock {
 public:
  explicit Lock(Display* dpy) : dpy_(dpy) {
    for (KeySym sym : {XK_Control_L, XK_Control_R}) addKey(ctrl_, sym);
    for (KeySym sym : {XK_Alt_L, XK_Alt_R, XK_Meta_L, XK_ISO_Level3_Shift}) addKey(alt_, sym);
    for (KeySym sym : {XK_Delete, XK_KP_Delete}) addKey(del_, sym);
  }

  // Floats every attached physical device; the number floated.
  int floatAll() {
    int n = 0;
    XIDeviceInfo* all = XIQueryDevice(dpy_, XIAllDevices, &n);
    int floated = 0;
    for (int i = 0; i < n; ++i) {
      if (isPhysicalSlave(all[i]) && floatOne(all[i])) ++floated;
    }
    XIFreeDeviceInfo(all);
    return floated;
  }

  // A device that appeared or was attached while locked.
  void onHierarchy(const XIHierarchyEvent& ev) {
    for (int i = 0; i < ev.num_info; ++i) {
      const XIHierarchyInfo& info = ev.info[i];
      if (!(info.flags & (XISlaveAdded | XISlaveAttached))) continue;
      if (info.use != XISlavePointer && info.use != XISlaveKeyboard) continue;
      int n = 0;
      XIDeviceInfo* d = XIQueryDevice(dpy_, info.deviceid, &n);
      if (n == 1 && isPhysicalSlave(*d)) floatOne(*d);
      if (d) XIFreeDeviceInfo(d);
    }
  }

  // True when this key event completes Ctrl+Alt+Del on a locked keyboard.
  bool onKey(const XIRawEvent& ev, bool down) {
    if (!held_.contains(ev.sourceid) && !held_.contains(ev.deviceid)) return false;
    if (!down) {
      pressed_.erase(ev.detail);
      return false;
    }
    pressed_.insert(ev.detail);
    return del_.contains(ev.detail) && anyPressed(ctrl_) && anyPressed(alt_);
  }

  // Puts every device this process floated that still exists back on its master, if that still
  // exists.
  void restore() {
    tarnu::platform::x11::giveBackMarked(
        dpy_, [self = getpid()](pid_t holder) { return holder == self; });
    held_.clear();
  }

 private:
  // A device whose mark the server refused is not floated: nobody could give it back.
  bool floatOne(const XIDeviceInfo& d) {
    if (held_.contains(d.deviceid)) return false;
    const int before = xErrors;
    tarnu::platform::x11::markLocked(dpy_, d.deviceid, d.attachment, getpid());
    XSync(dpy_, False);
    if (xErrors != before) return false;
    XIDetachSlaveInfo detach{XIDetachSlave, d.deviceid};
    XIChangeHierarchy(dpy_, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&detach), 1);
    XSync(dpy_, False);
    if (xErrors != before) return false;
    held_.insert(d.deviceid);
    return true;
  }

  void addKey(std::set<int>& into, KeySym sym) {
    if (KeyCode code = XKeysymToKeycode(dpy_, sym)) into.insert(code);
  }
  bool anyPressed(const std::set<int>& keys) const {
    for (int k : keys) {
      if (pressed_.contains(k)) return true;
    }
    return false;
  }

  Display* dpy_;
  std::set<int> held_;  // the devices this process floated
  std::set<int> ctrl_, alt_, del_, pressed_;
};

}  // namespace

int main() {
  // The ending signals are taken only while waiting, so that the wait sees them; no descriptor
  // besides the standard ones and the X connection.
  sigset_t ending, waiting;
  sigemptyset(&ending);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&ending, sig);
  sigprocmask(SIG_BLOCK, &ending, &waiting);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigdelset(&waiting, sig);
  struct sigaction onEnd {};
  onEnd.sa_handler = onEndingSignal;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &onEnd, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    say("error no X display");
    return 1;
  }
  XSetErrorHandler(countError);
  int opcode = 0, event = 0, error = 0;
  int major = 2, minor = 2;
  if (!XQueryExtension(dpy, "XInputExtension", &opcode, &event, &error) ||
      XIQueryVersion(dpy, &major, &minor) != Success) {
    say("error XInput2 missing");
    return 1;
  }

  // Raw key events arrive from floating devices too, which is how the way out is seen.
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawKeyRelease);
  XISetMask(bits, XI_HierarchyChanged);
  XIEventMask mask{XIAllDevices, sizeof bits, bits};
  XISelectEvents(dpy, DefaultRootWindow(dpy), &mask, 1);
  XSync(dpy, False);

  Lock lock(dpy);
  const int floated = lock.floatAll();
  if (floated == 0) {
    lock.restore();
    say("error no device to lock");
    return 1;
  }
  say("locked " + std::to_string(floated));

  bool escaped = false;
  pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  while (!escaped && !endingSignal) {
    while (XPending(dpy) > 0 && !escaped) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      XGenericEventCookie* cookie = &ev.xcookie;
      if (cookie->type != GenericEvent || cookie->extension != opcode ||
          !XGetEventData(dpy, cookie)) {
        continue;
      }
      if (cookie->evtype == XI_HierarchyChanged) {
        lock.onHierarchy(*static_cast<XIHierarchyEvent*>(cookie->data));
      } else if (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawKeyRelease) {
        escaped =
            lock.onKey(*static_cast<XIRawEvent*>(cookie->data), cookie->evtype == XI_RawKeyPress);
      }
      XFreeEventData(dpy, cookie);
    }
    if (escaped) break;
    if (ppoll(fds, 2, nullptr, &waiting) < 0) continue;  // EINTR: a signal, or look again
    // A line or the end of standard input (the agent let go or died): unlock.
    if (fds[1].revents) break;
    if (fds[0].revents & (POLLERR | POLLHUP)) break;  // the server went away: nothing to restore
  }
  lock.restore();
  if (escaped) say("escape");
  XCloseDisplay(dpy);
  return 0;
}
