// A small X client that keeps the screen changing for the live stream benchmark: the moving
// picture (moving_picture.h) pans sideways across an area at the screen's top-left corner,
// redrawn 60 times a second, so that every frame captured at 30 per second differs from the one
// before in every tile of the area; or, with "scroll", a page of text scrolls up in the area at a
// steady speed. The rest of the screen shows a still texture.
//
//   moving_picture DISPLAY [AREA_WIDTH AREA_HEIGHT [scroll]]
//
// Prints "ready" once the first picture is on the screen; runs until it is terminated.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/prctl.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "moving_picture.h"

namespace {

using tarnu::bench::clampByte;
using tarnu::bench::grain;
using tarnu::bench::page;
using tarnu::bench::photo;

volatile sig_atomic_t stopping = 0;

// A still background: a soft checker with grain, as a desktop picture.
unsigned long texture(int x, int y) {
  const int c = ((x / 96) + (y / 96)) % 2 ? 70 : 90;
  const int g = static_cast<int>(grain(static_cast<std::uint32_t>(x) + 7, y) % 9) - 4;
  const std::uint8_t v = clampByte(c + g);
  return static_cast<unsigned long>(v) << 16 | static_cast<unsigned long>(clampByte(v + 10)) << 8 |
         clampByte(v + 30);
}

// An XImage filled by `pixel`, put into a new pixmap.
template <class F>
Pixmap makePixmap(Display* dpy, int width, int height, F&& pixel) {
  const int screen = DefaultScreen(dpy);
  Pixmap pixmap = XCreatePixmap(dpy, DefaultRootWindow(dpy), static_cast<unsigned>(width),
                                static_cast<unsigned>(height),
                                static_cast<unsigned>(DefaultDepth(dpy, screen)));
  XImage* image =
      XCreateImage(dpy, DefaultVisual(dpy, screen), DefaultDepth(dpy, screen), ZPixmap, 0, nullptr,
                   static_cast<unsigned>(width), static_cast<unsigned>(height), 32, 0);
  image->data = static_cast<char*>(std::malloc(static_cast<std::size_t>(image->bytes_per_line) *
                                               static_cast<std::size_t>(height)));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) XPutPixel(image, x, y, pixel(x, y));
  }
  GC gc = XCreateGC(dpy, pixmap, 0, nullptr);
  XPutImage(dpy, pixmap, gc, image, 0, 0, 0, 0, static_cast<unsigned>(width),
            static_cast<unsigned>(height));
  XFreeGC(dpy, gc);
  XDestroyImage(image);
  return pixmap;
}

void addNanos(timespec& t, long nanos) {
  t.tv_nsec += nanos;
  while (t.tv_nsec >= 1'000'000'000) t.tv_nsec -= 1'000'000'000, ++t.tv_sec;
}

}  // namespace

int main(int argc, char** argv) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);  // goes with the benchmark, even when it crashes
  signal(SIGTERM, [](int) { stopping = 1; });
  signal(SIGINT, [](int) { stopping = 1; });
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DISPLAY [AREA_WIDTH AREA_HEIGHT [scroll]]\n", argv[0]);
    return 2;
  }
  Display* dpy = XOpenDisplay(argv[1]);
  if (dpy == nullptr) {
    std::fprintf(stderr, "moving_picture: cannot open display %s\n", argv[1]);
    return 1;
  }
  const int screen = DefaultScreen(dpy);
  const int width = DisplayWidth(dpy, screen), height = DisplayHeight(dpy, screen);
  int areaW = argc >= 4 ? std::atoi(argv[2]) : width;
  int areaH = argc >= 4 ? std::atoi(argv[3]) : height;
  if (areaW <= 0 || areaW > width) areaW = width;
  if (areaH <= 0 || areaH > height) areaH = height;
  const bool scroll = argc >= 5 && std::string(argv[4]) == "scroll";
  const Window root = DefaultRootWindow(dpy);

  // Two periods side by side (or one above the other, and as much as the area below): any
  // window of the area's size is one copy away.
  const int period = scroll ? tarnu::bench::kPagePeriod : areaW;
  const int step = scroll ? tarnu::bench::kScrollStep : tarnu::bench::kPanStep;
  Pixmap picture =
      scroll
          ? makePixmap(dpy, areaW, period + areaH, [&](int x, int y) { return page(x, y, areaW); })
          : makePixmap(dpy, 2 * period, areaH,
                       [&](int x, int y) { return photo(x % period, y, period, areaH); });
  Pixmap background = makePixmap(dpy, width, height, texture);
  GC gc = XCreateGC(dpy, root, 0, nullptr);
  XCopyArea(dpy, background, root, gc, 0, 0, static_cast<unsigned>(width),
            static_cast<unsigned>(height), 0, 0);

  timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (long n = 0; !stopping; ++n) {
    const int offset = static_cast<int>((n * step) % period);
    XCopyArea(dpy, picture, root, gc, scroll ? 0 : offset, scroll ? offset : 0,
              static_cast<unsigned>(areaW), static_cast<unsigned>(areaH), 0, 0);
    XSync(dpy, False);  // never more than one picture ahead of the server
    if (n == 0) {
      std::printf("ready\n");
      std::fflush(stdout);
    }
    addNanos(next, 1'000'000'000L / tarnu::bench::kPanRate);
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Behind (a busy machine): go on from now rather than drawing a burst to catch up.
    if (now.tv_sec > next.tv_sec || (now.tv_sec == next.tv_sec && now.tv_nsec > next.tv_nsec)) {
      next = now;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  XFreeGC(dpy, gc);
  XFreePixmap(dpy, picture);
  XFreePixmap(dpy, background);
  XCloseDisplay(dpy);
  return 0;
}
