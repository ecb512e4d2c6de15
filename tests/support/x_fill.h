#pragma once

// Include after GoogleTest: Xlib's macros (None, Bool) would clash with its names.
#include <X11/Xlib.h>

#include <utility>

namespace tarnu::testing {

// A w × h rectangle of colour rgb at (x, y) on the root window, drawn when this returns.
inline void fillRoot(Display* dpy, int x, int y, int w, int h, unsigned long rgb) {
  Window root = DefaultRootWindow(dpy);
  GC gc = XCreateGC(dpy, root, 0, nullptr);
  XSetForeground(dpy, gc, rgb);
  XFillRectangle(dpy, root, gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
  XFreeGC(dpy, gc);
  XSync(dpy, False);
}

// Where the pointer is on the root window.
inline std::pair<int, int> pointerOf(Display* dpy) {
  Window root, child;
  int x = -1, y = -1, wx, wy;
  unsigned mask;
  XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &x, &y, &wx, &wy, &mask);
  return {x, y};
}

}  // namespace tarnu::testing
