#include "platform/linux/x11_connection.h"

#include <signal.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include <cstdio>
#include <map>
#include <mutex>

namespace tarnu::platform::x11 {
namespace {

struct ConnectionState {
  int firstError = 0;
  bool broken = false;
};

// Xlib's error handlers are process-wide; ours answers for our connections and hands every other
// display's error to the handler it replaced (the toolkit's, say).
std::mutex registryMu;
std::map<Display*, ConnectionState> registry;
XErrorHandler previousErrorHandler = nullptr;
XIOErrorHandler previousIOHandler = nullptr;
thread_local bool inHandler = false;

int onError(Display* display, XErrorEvent* event) {
  {
    std::lock_guard lock(registryMu);
    auto it = registry.find(display);
    if (it != registry.end()) {
      if (it->second.firstError == 0) it->second.firstError = event->error_code;
      return 0;
    }
  }
  // A handler that hands back to us (it saved ours as its predecessor) must not loop.
  if (previousErrorHandler == nullptr || inHandler) return 0;
  inHandler = true;
  int result = previousErrorHandler(display, event);
  inHandler = false;
  return result;
}

int onIOError(Display* display) {
  {
    std::lock_guard lock(registryMu);
    auto it = registry.find(display);
    if (it != registry.end()) {
      it->second.broken = true;
      return 0;
    }
  }
  if (previousIOHandler == nullptr || inHandler) return 0;
  inHandler = true;
  int result = previousIOHandler(display);
  inHandler = false;
  return result;
}

// Called instead of exit() when one of our connections is lost.
void onIOErrorExit(Display* display, void*) {
  std::lock_guard lock(registryMu);
  auto it = registry.find(display);
  if (it != registry.end()) it->second.broken = true;
}

// (Re)installs our handlers; a toolkit that opened its display later may have replaced them.
void installHandlers() {
  static std::once_flag threads;
  std::call_once(threads, [] {
    XInitThreads();
    // Xlib writes to its socket without MSG_NOSIGNAL: a server that went away must break the
    // connection (onIOError), not end the whole process with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
  });
  XErrorHandler before = XSetErrorHandler(onError);
  XIOErrorHandler beforeIO = XSetIOErrorHandler(onIOError);
  std::lock_guard lock(registryMu);
  if (before != onError) previousErrorHandler = before;
  if (beforeIO != onIOError) previousIOHandler = beforeIO;
}

}  // namespace

std::unique_ptr<Connection> Connection::open(const std::string& name) {
  installHandlers();
  Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (display == nullptr) return nullptr;
  {
    std::lock_guard lock(registryMu);
    registry[display] = {};
  }
  XSetIOErrorExitHandler(display, onIOErrorExit, nullptr);
  return std::unique_ptr<Connection>(new Connection(display));
}

Connection::~Connection() {
  // Xlib waits for ever on a connection whose server went away, so such a connection only gives
  // back its socket; the little memory of the dead display stays behind.
  const bool dead = broken();
  // Errors of requests still under way are ours; after the erase the address may be reused.
  if (!dead) XSync(display_, False);
  {
    std::lock_guard lock(registryMu);
    registry.erase(display_);
  }
  if (dead) {
    ::close(ConnectionNumber(display_));
  } else {
    XCloseDisplay(display_);
  }
}

int Connection::takeError() {
  installHandlers();
  XSync(display_, False);
  std::lock_guard lock(registryMu);
  auto& state = registry[display_];
  int error = state.firstError;
  state.firstError = 0;
  return error;
}

bool Connection::broken() const {
  std::lock_guard lock(registryMu);
  auto it = registry.find(display_);
  return it != registry.end() && it->second.broken;
}

}  // namespace tarnu::platform::x11
