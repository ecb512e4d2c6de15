#pragma once

#include <memory>
#include <string>

// Xlib's display type, declared here so that X11 headers stay in the .cpp files.
struct _XDisplay;

namespace tarnu::platform::x11 {

// An own connection to an X server, used by one thread at a time. Errors of its requests are
// recorded instead of ending the process, and a lost server marks it broken instead of exiting.
class Connection {
 public:
  // The connection to `name` ("" for $DISPLAY), or null when the server cannot be reached.
  static std::unique_ptr<Connection> open(const std::string& name);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  _XDisplay* get() const { return display_; }
  // Waits for the server to handle every request so far and returns the first X error code
  // since the last call, 0 for none.
  int takeError();
  // The server went away; every further request is a no-op.
  bool broken() const;

 private:
  explicit Connection(_XDisplay* display) : display_(display) {}
  _XDisplay* display_;
};

}  // namespace tarnu::platform::x11
