#include "platform/linux/x11_lock_marks.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>

namespace tarnu::platform::x11 {
namespace {

constexpr const char* kMarkName = "_TARNU_INPUT_LOCK";

struct Mark {
  pid_t holder;
  int master;
};

Atom markAtom(Display* dpy) { return XInternAtom(dpy, kMarkName, False); }

std::optional<Mark> readMark(Display* dpy, int device, Atom atom) {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XIGetProperty(dpy, device, atom, 0, 2, False, XA_INTEGER, &type, &format, &items, &after,
                    &data) != Success) {
    return std::nullopt;
  }
  std::optional<Mark> mark;
  if (type == XA_INTEGER && format == 32 && items == 2) {
    std::int32_t values[2];
    std::memcpy(values, data, sizeof values);  // XInput2 hands 32-bit items as 32 bits
    mark = Mark{values[0], values[1]};
  }
  if (data) XFree(data);
  return mark;
}

}  // namespace

void markLocked(Display* dpy, int device, int master, pid_t holder) {
  std::int32_t values[2] = {holder, master};
  XIChangeProperty(dpy, device, markAtom(dpy), XA_INTEGER, 32, PropModeReplace,
                   reinterpret_cast<unsigned char*>(values), 2);
}

void giveBackMarked(Display* dpy, const std::function<bool(pid_t)>& whose) {
  const Atom atom = markAtom(dpy);
  int n = 0;
  XIDeviceInfo* all = XIQueryDevice(dpy, XIAllDevices, &n);
  std::map<int, int> use;
  for (int i = 0; i < n; ++i) use[all[i].deviceid] = all[i].use;
  for (int i = 0; i < n; ++i) {
    const int device = all[i].deviceid;
    const auto mark = readMark(dpy, device, atom);
    if (!mark || !whose(mark->holder)) continue;
    const auto master = use.find(mark->master);
    // A master that went meanwhile takes nothing back: the device stays where it is.
    if (all[i].use == XIFloatingSlave && master != use.end() &&
        (master->second == XIMasterPointer || master->second == XIMasterKeyboard)) {
      XIAttachSlaveInfo attach{XIAttachSlave, device, mark->master};
      XIChangeHierarchy(dpy, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&attach), 1);
    }
    XIDeleteProperty(dpy, device, atom);
  }
  XIFreeDeviceInfo(all);
  XSync(dpy, False);
}

}  // namespace tarnu::platform::x11
