#pragma once

#include <sys/types.h>

#include <functional>

// Xlib's display type, declared here so that X11 headers stay in the .cpp files.
struct _XDisplay;

namespace tarnu::platform::x11 {

// The input lock marks every device before it floats it: a device property with the holder's
// process id and the master the device came from. The X server keeps the marks, so a holder that
// was killed leaves behind exactly what to give back, and a device somebody else floated carries
// no mark and is left alone. Used by tarnu-input-lock and by the agent.

// Marks `device` as about to be floated off `master` by the process `holder`.
void markLocked(_XDisplay* dpy, int device, int master, pid_t holder);

// Puts every floating device whose mark names a holder that `whose` accepts back on its master
// (where that master still exists) and removes those marks, from attached devices too.
void giveBackMarked(_XDisplay* dpy, const std::function<bool(pid_t holder)>& whose);

}  // namespace tarnu::platform::x11
