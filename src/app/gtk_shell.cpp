#include "app/gtk_shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

namespace tarnu::app {

namespace {

constexpr const char* kMessageHandler = "tarnu";
// Sent by the page's runtime on a mouse press in a drag region.
constexpr const char* kDragMethod = "__drag";
// How long a session thread waits for the main thread to list the screens.
constexpr auto kScreensWait = std::chrono::seconds(2);
// The page may load its own files and nothing else: no network, no plugins, no foreign frames,
// and no script but its own files (src/ui/index.html carries the same policy in a meta element).
constexpr const char* kContentPolicy =
    "default-src tarnu:; script-src tarnu:; style-src tarnu: 'unsafe-inline'; "
    "img-src tarnu: data:; font-src tarnu: data:; connect-src tarnu:; object-src 'none'; "
    "frame-src 'none'; base-uri 'none'; form-action 'none'";
constexpr const char* kIconPath = "/img/tarnu-icon.png";
// Without a compositor nothing can show through the window: the page is told to draw square
// corners on an opaque background.
constexpr const char* kOpaqueWindowScript =
    "document.documentElement.classList.add('opaque-window');";
// A web process that keeps crashing is not restarted forever.
constexpr int kMaxReloads = 5;
constexpr auto kReloadWindow = std::chrono::minutes(1);
constexpr const char* kAboutLabel = "Über Tarnu Fernwartung";

bool isPageUri(std::string_view uri) { return uri.starts_with(std::string(kPageOrigin) + "/"); }

// Context-menu entries worth keeping: editing in the chat field and copying text.
bool keepInContextMenu(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      return true;
    default:
      return false;
  }
}

}  // namespace

struct GtkShell::Impl {
  WindowOptions options;
  ShellHooks hooks;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GSimpleAction* aboutAction = nullptr;
  GdkPixbuf* icon = nullptr;
  std::thread::id mainThread = std::this_thread::get_id();
  core::ContextPtr appCtx = core::Context::withCancel(core::Context::background());
  bool quitting = false;  // main thread only
  // The last press of the primary button on the page, while it is held (main thread only).
  std::optional<GdkEventButton> primaryPress;
  std::deque<std::chrono::steady_clock::time_point> reloads;  // main thread only

  std::mutex queueMu;
  std::deque<std::function<void()>> queue;
  bool drainScheduled = false;
  bool closing = false;  // once set, nothing more reaches the window

  ~Impl() {
    if (icon) g_object_unref(icon);
    if (aboutAction) g_object_unref(aboutAction);
  }

  bool onMainThread() const { return std::this_thread::get_id() == mainThread; }

  // Runs fn on the main thread after everything queued before it; false once closing.
  bool post(std::function<void()> fn) {
    std::lock_guard lock(queueMu);
    if (closing) return false;
    queue.push_back(std::move(fn));
    if (!drainScheduled) {
      drainScheduled = true;
      g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::drain, this, nullptr);
    }
    return true;
  }

  static gboolean drain(gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(impl->queueMu);
      batch.swap(impl->queue);
      impl->drainScheduled = false;
    }
    for (auto& fn : batch) fn();
    return G_SOURCE_REMOVE;
  }

  void evaluate(const std::string& script) {
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // Until the page's runtime is there, results and events have nobody to go to.
  void callRuntime(const std::string& function, const core::Json& a, const core::Json& b) {
    evaluate("window.__tarnu&&window.__tarnu." + function + "(" + core::dump(a) + "," +
             core::dump(b) + ")");
  }

  void onMessage(const std::string& text) {
    auto message = core::parse(text);
    if (!message || !message->is_object()) return;
    auto field = [&](const char* key) {
      auto it = message->find(key);
      return it == message->end() ? core::Json(nullptr) : *it;
    };
    core::Json id = field("id");
    core::Json name = field("method");
    core::Json args = field("args");
    if (!name.is_string()) return;
    std::string method = name.get<std::string>();
    if (args.is_null()) args = core::Json::array();
    if (method == kDragMethod) {
      beginDrag();
      post([this, id] { callRuntime("resolve", id, nullptr); });
      return;
    }
    auto binding = hooks.bindings.find(method);
    core::Result<core::Json> result = binding == hooks.bindings.end()
                                          ? core::fail("unknown method " + core::quote(method))
                                          : binding->second(args);
    // Queued behind the events the call emitted, so the page sees them first.
    post([this, id, result = std::move(result)] {
      if (result) {
        callRuntime("resolve", id, *result);
      } else {
        callRuntime("reject", id, result.error().message);
      }
    });
  }

  // Only while the press that asked for it is still held: a drag started after the release
  // would leave the window hanging on the pointer.
  void beginDrag() {
    if (!primaryPress) return;
    GdkDevice* pointer = gdk_event_get_device(reinterpret_cast<GdkEvent*>(&*primaryPress));
    GdkModifierType mask{};
    if (pointer) {
      gdk_window_get_device_position(gtk_widget_get_window(window), pointer, nullptr, nullptr,
                                     &mask);
    }
    if (!(mask & GDK_BUTTON1_MASK)) {
      primaryPress.reset();
      return;
    }
    gtk_window_begin_move_drag(GTK_WINDOW(window), GDK_BUTTON_PRIMARY,
                               static_cast<int>(primaryPress->x_root),
                               static_cast<int>(primaryPress->y_root), primaryPress->time);
  }

  void loadPage() {
    webkit_web_view_load_uri(view, (std::string(kPageOrigin) + options.startPath).c_str());
  }

  std::vector<Screen> readScreens() {
    GdkDisplay* display = gtk_widget_get_display(window);
    GdkWindow* own = gtk_widget_get_window(window);
    GdkMonitor* current = own ? gdk_display_get_monitor_at_window(display, own) : nullptr;
    std::vector<Screen> screens;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      GdkRectangle r;
      gdk_monitor_get_geometry(monitor, &r);
      screens.push_back({r.x, r.y, r.width, r.height, monitor == current});
    }
    return screens;
  }

  // The window disappears at once; the session then gets its moment to say goodbye.
  void doQuit() {
    if (quitting) return;
    quitting = true;
    {
      std::lock_guard lock(queueMu);
      closing = true;
    }
    gtk_widget_hide(window);
    if (hooks.shutdown) hooks.shutdown();
    gtk_main_quit();
  }

  void showAbout() {
    GtkWidget* dialog = gtk_about_dialog_new();
    GtkAboutDialog* about = GTK_ABOUT_DIALOG(dialog);
    gtk_about_dialog_set_program_name(about, options.title.c_str());
    gtk_about_dialog_set_comments(about, options.aboutComment.c_str());
    gtk_about_dialog_set_version(about, options.version.c_str());
    if (icon) gtk_about_dialog_set_logo(about, icon);
    gtk_window_set_transient_for(GTK_WINDOW(dialog), GTK_WINDOW(window));
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(dialog);
  }

  void loadIcon() {
    const ui::Asset* asset = options.assets(kIconPath);
    if (!asset) return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, asset->data.data(), asset->data.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      icon = gdk_pixbuf_loader_get_pixbuf(loader);
      if (icon) g_object_ref(icon);
    }
    g_object_unref(loader);
  }

  // Signal handlers.

  static void serveAsset(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const ui::Asset* asset = nullptr;
    if (isPageUri(webkit_uri_scheme_request_get_uri(request))) {
      asset = impl->options.assets(webkit_uri_scheme_request_get_path(request));
    }
    if (!asset) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    auto size = static_cast<gint64>(asset->data.size());
    GInputStream* stream = g_memory_input_stream_new_from_data(asset->data.data(), size, nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_content_type(response, std::string(asset->mimeType).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", kContentPolicy);
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                               WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri && isPageUri(uri)) {
          webkit_policy_decision_use(decision);
        } else {
          webkit_policy_decision_ignore(decision);
        }
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
      default:
        return FALSE;
    }
  }

  static void scriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                            gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // Only the page's own origin may call operations. WebKit names no sending frame here; every
    // frame's navigation passes decidePolicy, so no frame of another origin can be in the view,
    // and the view itself must be on the page.
    const char* uri = webkit_web_view_get_uri(impl->view);
    if (!uri || !isPageUri(uri)) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    gchar* text = jsc_value_to_string(value);
    impl->onMessage(text);
    g_free(text);
  }

  static gboolean contextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                              WebKitHitTestResult*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    std::vector<WebKitContextMenuAction> kept;
    for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
      auto action = webkit_context_menu_item_get_stock_action(WEBKIT_CONTEXT_MENU_ITEM(l->data));
      if (keepInContextMenu(action)) kept.push_back(action);
    }
    webkit_context_menu_remove_all(menu);
    for (auto action : kept) {
      webkit_context_menu_append(menu, webkit_context_menu_item_new_from_stock_action(action));
    }
    if (!kept.empty()) webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
    webkit_context_menu_append(menu, webkit_context_menu_item_new_from_gaction(
                                         G_ACTION(impl->aboutAction), kAboutLabel, nullptr));
    return FALSE;
  }

  static void aboutActivated(GSimpleAction*, GVariant*, gpointer data) {
    static_cast<Impl*>(data)->showAbout();
  }

  // Seen before the page gets the press, so the page's drag request finds it.
  static gboolean buttonPress(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (event->button == GDK_BUTTON_PRIMARY && event->type == GDK_BUTTON_PRESS) {
      impl->primaryPress = *event;
    }
    return FALSE;
  }

  static gboolean buttonRelease(GtkWidget*, GdkEventButton* event, gpointer data) {
    if (event->button == GDK_BUTTON_PRIMARY) static_cast<Impl*>(data)->primaryPress.reset();
    return FALSE;
  }

  // The page rebuilds itself from the controller's snapshot, so a crashed page is loaded again
  // instead of leaving an empty frameless window behind.
  static void webProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                   gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (impl->quitting) return;
    auto now = std::chrono::steady_clock::now();
    while (!impl->reloads.empty() && now - impl->reloads.front() > kReloadWindow) {
      impl->reloads.pop_front();
    }
    if (impl->reloads.size() >= kMaxReloads) return;
    impl->reloads.push_back(now);
    impl->primaryPress.reset();
    impl->loadPage();
  }

  static gboolean deleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Impl*>(data)->doQuit();
    return TRUE;
  }

  void build() {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);
    loadIcon();

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(window);
    gtk_window_set_title(win, options.title.c_str());
    gtk_window_set_decorated(win, FALSE);
    gtk_window_set_default_size(win, options.width, options.height);
    GdkGeometry hints{};
    hints.min_width = options.minWidth;
    hints.min_height = options.minHeight;
    gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (icon) gtk_window_set_icon(win, icon);
    // Transparent where a compositor blends the window in: the page draws its own rounded
    // shell. Without one, transparent pixels come out black.
    GdkScreen* screen = gtk_widget_get_screen(window);
    GdkVisual* rgba =
        gdk_screen_is_composited(screen) ? gdk_screen_get_rgba_visual(screen) : nullptr;
    bool transparent = rgba != nullptr;
    if (transparent) {
      gtk_widget_set_visual(window, rgba);
      gtk_widget_set_app_paintable(window, TRUE);
    }
    g_signal_connect(window, "delete-event", G_CALLBACK(&Impl::deleteEvent), this);

    // Nothing of the page is kept on disk; only the page's own scheme is served.
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(context, kPageScheme, &Impl::serveAsset, this, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context), kPageScheme);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_default_charset(settings, "utf-8");
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_enable_webrtc(settings, FALSE);
    webkit_settings_set_enable_media_stream(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, (std::string("script-message-received::") + kMessageHandler).c_str(),
                     G_CALLBACK(&Impl::scriptMessage), this);
    webkit_user_content_manager_register_script_message_handler(content, kMessageHandler);
    if (!transparent) {
      WebKitUserScript* script =
          webkit_user_script_new(kOpaqueWindowScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }

    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings",
                                        settings, "user-content-manager", content, nullptr));
    g_object_unref(context);
    g_object_unref(settings);
    g_object_unref(content);
    GdkRGBA background = transparent ? GdkRGBA{0, 0, 0, 0} : GdkRGBA{1, 1, 1, 1};
    webkit_web_view_set_background_color(view, &background);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::decidePolicy), this);
    g_signal_connect(view, "button-press-event", G_CALLBACK(&Impl::buttonPress), this);
    g_signal_connect(view, "button-release-event", G_CALLBACK(&Impl::buttonRelease), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&Impl::webProcessTerminated), this);
    g_signal_connect(view, "context-menu", G_CALLBACK(&Impl::contextMenu), this);
    aboutAction = g_simple_action_new("about", nullptr);
    g_signal_connect(aboutAction, "activate", G_CALLBACK(&Impl::aboutActivated), this);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  }
};

core::Result<std::shared_ptr<GtkShell>> GtkShell::open(WindowOptions options) {
  if (!gtk_init_check(nullptr, nullptr)) return core::fail("cannot open display");
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->build();
  return std::shared_ptr<GtkShell>(new GtkShell(std::move(impl)));
}

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GtkShell::~GtkShell() = default;

void GtkShell::run(ShellHooks hooks) {
  Impl& impl = *impl_;
  impl.hooks = std::move(hooks);
  impl.loadPage();
  gtk_widget_show_all(impl.window);
  if (impl.hooks.startup) impl.hooks.startup(impl.appCtx);
  gtk_main();
  impl.appCtx->cancel();
}

void GtkShell::emit(const std::string& name, const core::Json& payload) {
  impl_->post([impl = impl_.get(), name, payload] { impl->callRuntime("emit", name, payload); });
}

void GtkShell::setSize(int width, int height) {
  impl_->post([impl = impl_.get(), width, height] {
    gtk_window_resize(GTK_WINDOW(impl->window), width, height);
  });
}

void GtkShell::setPosition(int x, int y) {
  impl_->post([impl = impl_.get(), x, y] { gtk_window_move(GTK_WINDOW(impl->window), x, y); });
}

void GtkShell::setAlwaysOnTop(bool on) {
  impl_->post(
      [impl = impl_.get(), on] { gtk_window_set_keep_above(GTK_WINDOW(impl->window), on); });
}

void GtkShell::show() {
  impl_->post([impl = impl_.get()] {
    gtk_widget_show(impl->window);
    gtk_window_present(GTK_WINDOW(impl->window));
  });
}

void GtkShell::unminimise() {
  impl_->post([impl = impl_.get()] { gtk_window_deiconify(GTK_WINDOW(impl->window)); });
}

void GtkShell::minimise() {
  impl_->post([impl = impl_.get()] { gtk_window_iconify(GTK_WINDOW(impl->window)); });
}

std::optional<std::vector<Screen>> GtkShell::screens() {
  if (impl_->onMainThread()) return impl_->readScreens();
  auto promise = std::make_shared<std::promise<std::vector<Screen>>>();
  auto future = promise->get_future();
  // Closing, or a main thread that does not come round in time: keep the window where it is.
  if (!impl_->post([impl = impl_.get(), promise] { promise->set_value(impl->readScreens()); })) {
    return std::nullopt;
  }
  if (future.wait_for(kScreensWait) != std::future_status::ready) return std::nullopt;
  return future.get();
}

void GtkShell::setClipboardText(const std::string& text) {
  impl_->post([text] {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(),
                           static_cast<gint>(text.size()));
  });
}

void GtkShell::quit() {
  impl_->post([impl = impl_.get()] { impl->doQuit(); });
}

}  // namespace tarnu::app
