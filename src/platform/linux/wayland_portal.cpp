#include "platform/linux/wayland_portal.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

namespace tarnu::platform::wayland {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kSessionIface = "org.freedesktop.portal.Session";
// Device and source types of the portal.
constexpr std::uint32_t kKeyboard = 1;
constexpr std::uint32_t kPointer = 2;
constexpr std::uint32_t kMonitor = 1;
constexpr std::uint32_t kCursorEmbedded = 2;
// Response codes of a Request.
constexpr std::uint32_t kResponseCancelled = 1;
// A plain method call of the portal answers at once; only the Requests wait for the person.
constexpr int kCallTimeoutMs = 10000;

struct VariantRef {
  GVariant* v = nullptr;
  ~VariantRef() {
    if (v != nullptr) g_variant_unref(v);
  }
};

std::string message(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// A GLib main loop on a thread of its own: D-Bus signals are dispatched there.
class LoopThread {
 public:
  LoopThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }
  ~LoopThread() {
    invoke([this] { g_main_loop_quit(loop_); });
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  // Runs `fn` on the loop's thread and waits for it; signal subscriptions made there are
  // dispatched there.
  void invoke(std::function<void()> fn) {
    std::packaged_task<void()> call(std::move(fn));
    auto done = call.get_future();
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::packaged_task<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        &call, nullptr);
    done.wait();
  }

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

// The answer of one Request, filled in on the loop thread.
struct Answer {
  std::mutex mu;
  std::condition_variable cond;
  bool answered = false;
  std::uint32_t code = 0;
  VariantRef results;
};

}  // namespace

struct PortalSession::Impl {
  GDBusConnection* bus = nullptr;
  std::string sender;  // the unique name, as request paths spell it
  std::unique_ptr<LoopThread> loop;
  std::string session;  // the session's object path
  guint closedSubscription = 0;
  guint portalGone = 0;
  int tokens = 0;

  std::vector<PortalStream> streams;
  bool pointer = false, keyboard = false;
  int fd = -1;
  std::atomic<bool> alive{false};

  mutable std::mutex mu;  // guards detail, aborted and waiting
  std::string detail;
  bool aborted = false;
  std::shared_ptr<Answer> waiting;

  ~Impl() {
    if (bus != nullptr && !session.empty()) {
      // A portal that has gone is not started again just to close what it no longer has.
      g_dbus_connection_call_sync(bus, kPortal, session.c_str(), kSessionIface, "Close", nullptr,
                                  nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr,
                                  nullptr);
    }
    if (closedSubscription != 0) g_dbus_connection_signal_unsubscribe(bus, closedSubscription);
    if (portalGone != 0) g_dbus_connection_signal_unsubscribe(bus, portalGone);
    loop.reset();
    if (fd >= 0) ::close(fd);
    if (bus != nullptr) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
  }

  void fail(std::string text) {
    std::lock_guard lock(mu);
    detail = std::move(text);
  }

  bool connect() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) {
      fail("no session bus: " + message(error));
      return false;
    }
    // A connection of our own: the portal ends our session when it closes.
    bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (bus == nullptr) {
      fail("cannot connect to the session bus: " + message(error));
      return false;
    }
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    sender = g_dbus_connection_get_unique_name(bus) + 1;
    for (char& c : sender) {
      if (c == '.') c = '_';
    }
    loop = std::make_unique<LoopThread>();
    return true;
  }

  // The portal's version of `iface`, 0 when it lacks the interface or is not there at all.
  std::uint32_t version(const char* iface) {
    VariantRef reply{g_dbus_connection_call_sync(
        bus, kPortal, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", iface, "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        kCallTimeoutMs, nullptr, nullptr)};
    if (reply.v == nullptr) return 0;
    VariantRef value;
    g_variant_get(reply.v, "(v)", &value.v);
    return g_variant_is_of_type(value.v, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(value.v) : 0;
  }

  // Calls a method that answers through a Request and waits for its Response. The subscription
  // is made before the call, as the answer can come before the call's reply.
  PortalOutcome request(const char* iface, const char* method, GVariant* args,
                        const std::string& token, std::chrono::milliseconds timeout,
                        VariantRef& results) {
    auto answer = std::make_shared<Answer>();
    const std::string path =
        std::string("/org/freedesktop/portal/desktop/request/") + sender + "/" + token;
    guint subscription = subscribeResponse(path, answer);
    {
      std::lock_guard lock(mu);
      if (aborted) return unsubscribe(subscription, PortalOutcome::kAborted);
      waiting = answer;
    }
    GError* error = nullptr;
    VariantRef handle{g_dbus_connection_call_sync(bus, kPortal, kPortalPath, iface, method, args,
                                                  G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
                                                  kCallTimeoutMs, nullptr, &error)};
    if (handle.v == nullptr) {
      fail(std::string(method) + ": " + message(error));
      return unsubscribe(subscription, PortalOutcome::kFailed);
    }
    const gchar* handlePath = nullptr;
    g_variant_get(handle.v, "(&o)", &handlePath);
    if (path != handlePath) {  // older portals choose the path themselves
      g_dbus_connection_signal_unsubscribe(bus, subscription);
      subscription = subscribeResponse(handlePath, answer);
    }
    std::unique_lock lock(answer->mu);
    const bool answered = answer->cond.wait_for(lock, timeout, [&] {
      std::lock_guard outer(mu);
      return answer->answered || aborted;
    });
    lock.unlock();
    std::lock_guard outer(mu);
    waiting.reset();
    if (!answered) return unsubscribe(subscription, PortalOutcome::kTimedOut);
    if (!answer->answered) return unsubscribe(subscription, PortalOutcome::kAborted);
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    if (answer->code == kResponseCancelled) return PortalOutcome::kCancelled;
    if (answer->code != 0) {
      detail = std::string(method) + " answered " + std::to_string(answer->code);
      return PortalOutcome::kFailed;
    }
    results.v = std::exchange(answer->results.v, nullptr);
    return PortalOutcome::kGranted;
  }

  PortalOutcome unsubscribe(guint subscription, PortalOutcome outcome) {
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    return outcome;
  }

  guint subscribeResponse(const std::string& path, const std::shared_ptr<Answer>& answer) {
    guint id = 0;
    loop->invoke([&] {
      id = g_dbus_connection_signal_subscribe(
          bus, kPortal, kRequest, "Response", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
             GVariant* params, gpointer data) {
            auto& a = **static_cast<std::shared_ptr<Answer>*>(data);
            std::lock_guard lock(a.mu);
            if (a.answered) return;
            g_variant_get(params, "(u@a{sv})", &a.code, &a.results.v);
            a.answered = true;
            a.cond.notify_all();
          },
          new std::shared_ptr<Answer>(answer),
          [](gpointer data) { delete static_cast<std::shared_ptr<Answer>*>(data); });
    });
    return id;
  }

  // The session ends when the desktop closes it or when the portal itself goes away.
  void subscribeClosed() {
    loop->invoke([&] {
      portalGone = g_dbus_connection_signal_subscribe(
          bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
          "/org/freedesktop/DBus", kPortal, G_DBUS_SIGNAL_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
             GVariant* params, gpointer data) {
            const gchar* owner = nullptr;
            g_variant_get(params, "(&s&s&s)", nullptr, nullptr, &owner);
            if (owner != nullptr && *owner != '\0') return;
            auto* self = static_cast<Impl*>(data);
            self->fail("the desktop portal went away");
            self->alive = false;
          },
          this, nullptr);
      closedSubscription = g_dbus_connection_signal_subscribe(
          bus, kPortal, kSessionIface, "Closed", session.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
             gpointer data) {
            auto* self = static_cast<Impl*>(data);
            self->fail("the desktop closed the screen sharing session");
            self->alive = false;
          },
          this, nullptr);
    });
  }

  std::string nextToken() { return "tarnu" + std::to_string(++tokens); }

  // An options dictionary with the request's handle_token and `extra` (floating references).
  GVariant* options(const std::string& token,
                    std::initializer_list<std::pair<const char*, GVariant*>> extra) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    for (const auto& [key, value] : extra) g_variant_builder_add(&b, "{sv}", key, value);
    return g_variant_builder_end(&b);
  }

  PortalOutcome open(std::chrono::milliseconds timeout) {
    if (!connect()) return PortalOutcome::kFailed;
    if (version(kRemoteDesktop) == 0 || version(kScreenCast) == 0) {
      fail("no desktop portal with RemoteDesktop and ScreenCast");
      return PortalOutcome::kMissing;
    }
    VariantRef results;
    std::string token = nextToken();
    auto outcome =
        request(kRemoteDesktop, "CreateSession",
                g_variant_new("(@a{sv})", options(token, {{"session_handle_token",
                                                           g_variant_new_string(token.c_str())}})),
                token, timeout, results);
    if (outcome != PortalOutcome::kGranted) return outcome;
    const gchar* handle = nullptr;
    if (!g_variant_lookup(results.v, "session_handle", "&s", &handle)) {
      fail("CreateSession gave no session");
      return PortalOutcome::kFailed;
    }
    session = handle;
    subscribeClosed();
    token = nextToken();
    outcome = request(
        kRemoteDesktop, "SelectDevices",
        g_variant_new("(o@a{sv})", session.c_str(),
                      options(token, {{"types", g_variant_new_uint32(kKeyboard | kPointer)}})),
        token, timeout, results);
    if (outcome != PortalOutcome::kGranted) return outcome;
    token = nextToken();
    outcome = request(
        kScreenCast, "SelectSources",
        g_variant_new("(o@a{sv})", session.c_str(),
                      options(token, {{"types", g_variant_new_uint32(kMonitor)},
                                      {"multiple", g_variant_new_boolean(TRUE)},
                                      {"cursor_mode", g_variant_new_uint32(kCursorEmbedded)}})),
        token, timeout, results);
    if (outcome != PortalOutcome::kGranted) return outcome;
    token = nextToken();
    VariantRef started;
    outcome = request(kRemoteDesktop, "Start",
                      g_variant_new("(os@a{sv})", session.c_str(), "", options(token, {})), token,
                      timeout, started);
    if (outcome != PortalOutcome::kGranted) return outcome;
    readGrant(started.v);
    if (streams.empty()) {
      fail("the portal shares no monitor");
      return PortalOutcome::kFailed;
    }
    if (!openPipeWire()) return PortalOutcome::kFailed;
    alive = true;
    return PortalOutcome::kGranted;
  }

  void readGrant(GVariant* results) {
    std::uint32_t devices = 0;
    g_variant_lookup(results, "devices", "u", &devices);
    pointer = (devices & kPointer) != 0;
    keyboard = (devices & kKeyboard) != 0;
    VariantRef list{g_variant_lookup_value(results, "streams", G_VARIANT_TYPE("a(ua{sv})"))};
    if (list.v == nullptr) return;
    GVariantIter it;
    g_variant_iter_init(&it, list.v);
    std::uint32_t node = 0;
    GVariant* props = nullptr;
    while (g_variant_iter_next(&it, "(u@a{sv})", &node, &props)) {
      PortalStream s{.node = node};
      g_variant_lookup(props, "position", "(ii)", &s.x, &s.y);
      g_variant_lookup(props, "size", "(ii)", &s.width, &s.height);
      g_variant_unref(props);
      streams.push_back(s);
    }
  }

  bool openPipeWire() {
    GUnixFDList* fds = nullptr;
    GError* error = nullptr;
    VariantRef reply{g_dbus_connection_call_with_unix_fd_list_sync(
        bus, kPortal, kPortalPath, kScreenCast, "OpenPipeWireRemote",
        g_variant_new("(o@a{sv})", session.c_str(),
                      g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr,
        &error)};
    if (reply.v == nullptr) {
      fail("OpenPipeWireRemote: " + message(error));
      return false;
    }
    gint32 index = 0;
    g_variant_get(reply.v, "(h)", &index);
    fd = g_unix_fd_list_get(fds, index, &error);
    g_object_unref(fds);
    if (fd < 0) {
      fail("OpenPipeWireRemote: " + message(error));
      return false;
    }
    return true;
  }

  // One Notify* call of RemoteDesktop with the session and empty options before `args`.
  bool notify(const char* method, GVariant* call) {
    GError* error = nullptr;
    VariantRef reply{g_dbus_connection_call_sync(bus, kPortal, kPortalPath, kRemoteDesktop, method,
                                                 call, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                 kCallTimeoutMs, nullptr, &error)};
    if (reply.v != nullptr) return true;
    fail(std::string(method) + ": " + message(error));
    return false;
  }

  GVariant* noOptions() { return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0); }
};

PortalSession::PortalSession() : impl_(std::make_unique<Impl>()) {}

PortalSession::~PortalSession() = default;

PortalOutcome PortalSession::open(std::chrono::milliseconds timeout) {
  return impl_->open(timeout);
}

void PortalSession::abort() {
  std::shared_ptr<Answer> waiting;
  {
    std::lock_guard lock(impl_->mu);
    impl_->aborted = true;
    waiting = impl_->waiting;
  }
  if (waiting) {
    std::lock_guard lock(waiting->mu);
    waiting->cond.notify_all();
  }
}

std::string PortalSession::detail() const {
  std::lock_guard lock(impl_->mu);
  return impl_->detail;
}

const std::vector<PortalStream>& PortalSession::streams() const { return impl_->streams; }
bool PortalSession::pointer() const { return impl_->pointer; }
bool PortalSession::keyboard() const { return impl_->keyboard; }
int PortalSession::pipewireFd() const { return impl_->fd; }
bool PortalSession::alive() const { return impl_->alive; }

bool PortalSession::motion(std::uint32_t node, double x, double y) {
  return impl_->notify(
      "NotifyPointerMotionAbsolute",
      g_variant_new("(o@a{sv}udd)", impl_->session.c_str(), impl_->noOptions(), node, x, y));
}

bool PortalSession::button(std::int32_t evdevButton, bool down) {
  return impl_->notify("NotifyPointerButton",
                       g_variant_new("(o@a{sv}iu)", impl_->session.c_str(), impl_->noOptions(),
                                     evdevButton, down ? 1u : 0u));
}

bool PortalSession::axisDiscrete(std::uint32_t axis, std::int32_t steps) {
  return impl_->notify(
      "NotifyPointerAxisDiscrete",
      g_variant_new("(o@a{sv}ui)", impl_->session.c_str(), impl_->noOptions(), axis, steps));
}

bool PortalSession::keysym(std::uint32_t keysym, bool down) {
  return impl_->notify("NotifyKeyboardKeysym",
                       g_variant_new("(o@a{sv}iu)", impl_->session.c_str(), impl_->noOptions(),
                                     static_cast<std::int32_t>(keysym), down ? 1u : 0u));
}

}  // namespace tarnu::platform::wayland
