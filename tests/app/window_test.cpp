// The real window under a private Xvfb: the page loads through the embedded scheme, calls bound
// operations and receives events through the page runtime, and what it draws is checked on the
// screen.
#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "app/entry.h"
#include "app/gtk_shell.h"
#include "fakes.h"
#include "support/platform_fake/fake_desktop_actions.h"
#include "support/platform_fake/fake_system.h"
#include "support/xvfb.h"
#include "version/version.h"

// Last: Xlib's macros (None, Bool) clash with names of the test framework.
// clang-format off
#include <gdk/gdkx.h>
#include <X11/extensions/XTest.h>
// clang-format on

namespace tarnu::app {
namespace {

using core::Json;
using platform::FakeSystem;
using tarnu::testing::Xvfb;
using testing::ScriptedSession;
using namespace std::chrono_literals;

// Calls the way the page would, and reports what it saw through the test-only "Report".
constexpr std::string_view kTestPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><script src="runtime.js"></script>
<style>body{margin:0;background:#fff;font:15px sans-serif;color:#0e0e10}
#bar{height:40px;background:#6053e5;color:#fff;padding:10px;box-sizing:border-box;--tarnu-drag:drag}
</style></head>
<body><div id="bar">Tarnu Testseite – Grüsse</div><pre id="log"></pre>
<script>window.inlineRan = true;</script>
<script src="test.js"></script></body></html>
)html";

// The test page's script, a file of its own: the policy refuses scripts written into the page.
constexpr std::string_view kTestScript = R"js(
const log = (t) => { document.getElementById('log').textContent += t + '\n'; };
const once = (name) => new Promise((resolve) => {
  const off = window.tarnu.on(name, (payload) => { off(); resolve(payload); });
});
(async () => {
  const report = {};
  const ready = new Promise((resolve) => {
    const off = window.tarnu.on('state', (s) => { if (s.phase === 'ready') { off(); resolve(s); } });
  });
  const snapshot = await window.tarnu.call('GetSnapshot');
  report.version = snapshot.version;
  const state = snapshot.state.phase === 'ready' ? snapshot.state : await ready;
  report.code = state.code;
  log('state ' + JSON.stringify(state));

  const compact = once('compact');
  report.setCompact = await window.tarnu.call('SetCompact', false);
  report.compactEvent = await compact;

  const activity = once('activity');
  await window.tarnu.call('PushActivity');
  report.activity = (await activity).text;
  log('activity ' + report.activity);

  report.drag = await window.tarnu.call('__drag');
  // Malformed messages are dropped without an answer.
  for (const m of [42, 'not json', '{"id":99,"method":5}', '{"id":98}', '[]']) {
    window.webkit.messageHandlers.tarnu.postMessage(m);
  }
  report.error = await window.tarnu.call('InstallService').then(() => '', (e) => e.message);
  report.unknown = await window.tarnu.call('NoSuchMethod').then(() => '', (e) => e.message);
  report.text = document.getElementById('bar').textContent;
  report.inlineRan = window.inlineRan === true;

  report.blocked = await new Promise((resolve) => {
    document.addEventListener('securitypolicyviolation', () => resolve(true), { once: true });
    fetch('http://127.0.0.1:9/').then(() => resolve(false), () => {});
    setTimeout(() => resolve(false), 3000);
  });

  window.location.href = 'http://127.0.0.1:9/elsewhere';
  await new Promise((resolve) => setTimeout(resolve, 500));
  report.location = window.location.href;
  log('report ' + JSON.stringify(report));
  await window.tarnu.call('Report', report);
})();
)js";

// The asset only refers to the text, which is static and so outlives every window. The size leaves
// out the final zero byte.
const ui::Asset kTestAsset{
    "/test.html",
    "text/html",
    {reinterpret_cast<const unsigned char*>(kTestPage.data()), kTestPage.size()}};
const ui::Asset kTestScriptAsset{
    "/test.js",
    "text/javascript",
    {reinterpret_cast<const unsigned char*>(kTestScript.data()), kTestScript.size()}};

std::filesystem::path screenshotDir() {
  auto dir = std::filesystem::path(TARNU_BINARY_DIR) / "screenshots";
  std::filesystem::create_directories(dir);
  return dir;
}

// The whole X screen as a person would see it.
bool writeScreenshot(const std::filesystem::path& file) {
  // Reads the root window, so the picture shows what is on the screen, including anything that
  // covers the window.
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                               gdk_window_get_height(root));
  if (!shot) return false;
  bool ok = gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(shot);
  return ok;
}

// Appended to the real page: once the page has settled (fonts loaded, animations done, two
// frames drawn) it reports what it shows: the code, then the compact widget, then the question
// that brought the full window back.
constexpr std::string_view kProbe = R"html(<script src="probe.js"></script>
)html";
// The probe works through four stages in a fixed order, each waiting for a condition and then for
// the page to settle. Endless animations are left out of that wait because their finished promise
// never resolves. The inner height tells the window sizes apart: below 300 is the widget, above
// 600 the full window, which opens 660 high. The stage question-compact is reported as soon as the
// overlay is open, whatever height the window has by then, and the test uses that to keep the
// window small for a while.
constexpr std::string_view kProbeScript = R"js(
(() => {
  const until = (test) => new Promise((resolve) => {
    const poll = () => (test() ? resolve() : setTimeout(poll, 20));
    poll();
  });
  const settled = async () => {
    await document.fonts.ready;
    const finite = document.getAnimations().filter(
      (a) => a.effect && a.effect.getComputedTiming().endTime !== Infinity);
    await Promise.all(finite.map((a) => a.finished.catch(() => {})));
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  };
  const rect = (selector) => {
    const r = document.querySelector(selector).getBoundingClientRect();
    return { x: r.x, y: r.y, width: r.width, height: r.height };
  };
  const report = (stage) => window.tarnu.call('Report', {
    stage,
    fonts: document.fonts.status,
    topbar: rect('.topbar'),
    card: rect('.code-card'),
    panel: rect('.panel'),
    scrolled: [document.scrollingElement, ...document.querySelectorAll('*')]
      .filter((e) => e.scrollTop !== 0 || e.scrollLeft !== 0)
      .map((e) => e.id || e.className || e.tagName),
    focus: document.activeElement ? document.activeElement.id : '',
  });
  (async () => {
    await until(() => document.getElementById('view-ready').classList.contains('on'));
    await settled();
    await report('ready');
    await until(() => document.body.classList.contains('compact') && window.innerHeight < 300);
    await settled();
    await report('compact');
    await until(() => document.getElementById('overlay').classList.contains('open'));
    await settled();
    await report('question-compact');
    await until(() => window.innerHeight > 600);
    await settled();
    await report('question');
  })();
})();
)js";

// The product's page with the probe before the end of its body.
const ui::Asset* probedAssets(std::string_view path) {
  static const ui::Asset script{
      "/probe.js",
      "text/javascript",
      {reinterpret_cast<const unsigned char*>(kProbeScript.data()), kProbeScript.size()}};
  if (path == script.path) return &script;
  // Everything but the start page and the probe script comes unchanged from the product's own
  // assets.
  if (path != "/index.html") return ui::findAsset(path);
  // Built once, on the first request. It has to be static and stand before asset, which keeps a
  // pointer into its characters.
  static const std::string page = [] {
    const ui::Asset* real = ui::findAsset("/index.html");
    std::string text(reinterpret_cast<const char*>(real->data.data()), real->data.size());
    // rfind takes the last closing tag, so the same text inside an earlier script would not
    // matter. If the page had none, insert would throw instead of serving a page without the
    // probe.
    text.insert(text.rfind("</body>"), kProbe);
    return text;
  }();
  static const ui::Asset asset{"/index.html",
                               "text/html",
                               {reinterpret_cast<const unsigned char*>(page.data()), page.size()}};
  return &asset;
}

agentcore::State activeState() {
  agentcore::State st;
  st.phase = "active";
  st.code = "482913577";
  st.op = "Anna";
  st.sas = "123 456";
  return st;
}

agentcore::Question controlQuestion() {
  agentcore::Question q;
  q.kind = "control";
  q.op = "Anna";
  return q;
}

// The product's window, shown; windows of earlier tests are hidden.
GtkWidget* productWindow() {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  // A match is visible and has a web view as its direct child; with several the last one listed
  // wins, and with none the result is null. The type is tested before gtk_bin_get_child, which
  // works on a GtkBin only.
  for (GList* l = all; l; l = l->next) {
    auto* w = GTK_WIDGET(l->data);
    if (gtk_widget_get_visible(w) && GTK_IS_BIN(w) &&
        WEBKIT_IS_WEB_VIEW(gtk_bin_get_child(GTK_BIN(w)))) {
      found = w;
    }
  }
  // Frees the list alone; the windows in it carry no reference of ours.
  g_list_free(all);
  return found;
}

struct Rgb {
  int r = 0;
  int g = 0;
  int b = 0;
};

std::string describe(const Rgb& c) {
  return "rgb(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

// What the product's window shows at (x, y) of its own area, read from the screen.
struct WindowPixels {
  int width = 0;
  int height = 0;
  // Owned by this object and null when no window was found. Callers test it first, because at()
  // then answers black, which looks like a wrong colour.
  GdkPixbuf* shot = nullptr;

  WindowPixels() {
    GtkWidget* window = productWindow();
    GdkWindow* own = window ? gtk_widget_get_window(window) : nullptr;
    if (!own) return;
    int x = 0;
    int y = 0;
    // The origin is in screen coordinates, so the copy below can be cut out of the root window and
    // (0, 0) becomes the window's own corner.
    gdk_window_get_origin(own, &x, &y);
    width = gdk_window_get_width(own);
    height = gdk_window_get_height(own);
    shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, width, height);
  }
  ~WindowPixels() {
    if (shot) g_object_unref(shot);
  }
  // A copy would hold the same picture and release it a second time.
  WindowPixels(const WindowPixels&) = delete;
  WindowPixels& operator=(const WindowPixels&) = delete;

  Rgb at(double x, double y) const {
    int px = static_cast<int>(x);
    int py = static_cast<int>(y);
    // A point outside gives black, which fails each of the four colour tests below, so a misplaced
    // element is reported and does not read foreign memory.
    if (!shot || px < 0 || py < 0 || px >= width || py >= height) return {};
    // Rows may be padded, so the row stride is used and not the width times the channels. With 3
    // channels and a stride of 1320, the point (5, 2) starts at byte 2 * 1320 + 5 * 3 = 2655.
    const guchar* p = gdk_pixbuf_get_pixels(shot) + py * gdk_pixbuf_get_rowstride(shot) +
                      px * gdk_pixbuf_get_n_channels(shot);
    return {p[0], p[1], p[2]};
  }
};

// Five steps of tolerance per channel, so slightly uneven drawing does not fail the test.
bool white(const Rgb& c) { return c.r >= 250 && c.g >= 250 && c.b >= 250; }
// The accent gradient of the code card and the question panel.
bool accent(const Rgb& c) { return c.b >= 180 && c.r <= 150 && c.g <= 140 && c.b - c.r >= 70; }
// White under the question's dark scrim, perhaps tinted by the panel's shadow.
bool dimmed(const Rgb& c) {
  // White under 40 percent black gives 153 in each channel and passes; white without a scrim (255)
  // and black (0) both fail. Testing the largest and smallest channel allows a slight tint.
  return std::max({c.r, c.g, c.b}) <= 180 && std::min({c.r, c.g, c.b}) >= 80;
}
// The hairline border on white, as the square corners of an opaque window show it.
bool light(const Rgb& c) { return c.r >= 200 && c.g >= 200 && c.b >= 200; }

// "" when the window shows the white shell with square light corners and the code card.
std::string readyLooksRight(const Json& report) {
  // Takes a new picture on each call, which is what lets whenPixels repeat the check until the
  // drawing has caught up.
  WindowPixels pixels;
  if (!pixels.shot) return "no window on the screen";
  std::string wrong;
  // Collects the complaints instead of stopping at the first, so one failed run names every spot
  // that is off along with the colour seen there.
  auto expect = [&](bool ok, const char* what, const Rgb& seen) {
    if (!ok) wrong += std::string(what) + " is " + describe(seen) + "; ";
  };
  Rgb corner = pixels.at(0, 0);
  expect(light(corner), "the top-left corner", corner);
  Rgb shell = pixels.at(pixels.width / 2.0, 4);
  expect(white(shell), "the shell above the title bar", shell);
  const Json& card = report["card"];
  // The page reports its rectangles in its own coordinates, and they are used as window pixels as
  // they are. That holds while the page fills the window at a scale of 1. The point lies 8 pixels
  // inside the left edge at half height.
  Rgb inCard = pixels.at(card["x"].get<double>() + 8,
                         card["y"].get<double>() + card["height"].get<double>() / 2);
  expect(accent(inCard), "the code card", inCard);
  return wrong;
}

// "" when the scrim covers the whole window, the panel included its bottom gap, and the panel
// sits in place.
std::string questionLooksRight(const Json& report) {
  WindowPixels pixels;
  if (!pixels.shot) return "no window on the screen";
  std::string wrong;
  auto expect = [&](bool ok, const char* what, const Rgb& seen) {
    if (!ok) wrong += std::string(what) + " is " + describe(seen) + "; ";
  };
  // In the middle, 4 pixels below the top: for a window 440 wide that is (220, 4), the spot
  // readyLooksRight expects to be white.
  Rgb top = pixels.at(pixels.width / 2.0, 4);
  expect(dimmed(top), "the title bar under the scrim", top);
  // For a height of 660 this is row 654. A scrim that ended with the panel would leave this strip
  // white.
  Rgb bottom = pixels.at(pixels.width / 2.0, pixels.height - 6);
  expect(dimmed(bottom), "the gap below the panel", bottom);
  const Json& panel = report["panel"];
  Rgb inPanel = pixels.at(panel["x"].get<double>() + 6,
                          panel["y"].get<double>() + panel["height"].get<double>() / 2);
  expect(accent(inPanel), "the question panel", inPanel);
  return wrong;
}

// Looks at the screen every 100 ms until check finds nothing wrong or 10 s have passed, then
// hands done the last complaint ("" when all was right). Main thread.
void whenPixels(std::function<std::string()> check, std::function<void(std::string)> done) {
  // Lives on the heap because whenPixels returns long before the last look. The timer callback
  // deletes it when it is done.
  struct Poll {
    std::function<std::string()> check;
    std::function<void(std::string)> done;
    // 100 looks at 100 ms each make up the 10 s.
    int left = 100;
  };
  g_timeout_add(
      100,
      [](gpointer data) -> gboolean {
        auto* poll = static_cast<Poll*>(data);
        std::string failure = poll->check();
        // The counter goes down only after a failed look; the hundredth failure ends the polling
        // and passes its complaint on.
        if (!failure.empty() && --poll->left > 0) return G_SOURCE_CONTINUE;
        // Called while poll still exists, because the function being run is stored in it.
        poll->done(std::move(failure));
        delete poll;
        return G_SOURCE_REMOVE;
      },
      new Poll{std::move(check), std::move(done)});
}

// A page that is one drag region and reports where it is once loaded.
constexpr std::string_view kDragPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><script src="runtime.js"></script>
<style>html,body{margin:0;height:100%;background:#fff;--tarnu-drag:drag}</style></head>
<body><script src="drag.js"></script></body></html>
)html";
constexpr std::string_view kDragScript =
    "window.addEventListener('load', () => window.tarnu.call('Report', null));";

const ui::Asset kDragAsset{
    "/drag.html",
    "text/html",
    {reinterpret_cast<const unsigned char*>(kDragPage.data()), kDragPage.size()}};
const ui::Asset kDragScriptAsset{
    "/drag.js",
    "text/javascript",
    {reinterpret_cast<const unsigned char*>(kDragScript.data()), kDragScript.size()}};

bool pointerGrabbed() {
  GdkDisplay* display = gdk_display_get_default();
  return gdk_display_device_is_grabbed(display,
                                       gdk_seat_get_pointer(gdk_display_get_default_seat(display)));
}

// The real mouse, through the X server's test extension.
void moveMouse(int x, int y) {
  Display* x11 = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  // The coordinates are those of the screen, not of the window; -1 means the screen the pointer is
  // on.
  XTestFakeMotionEvent(x11, -1, x, y, CurrentTime);
  // Without the flush the event could stay in Xlib's output buffer, and the test would wait for a
  // movement the server has not been told about.
  XFlush(x11);
}

void pressMouse(bool down) {
  Display* x11 = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  // Button 1 is the left one. A press stays in force until pressMouse(false), so each press needs
  // its release.
  XTestFakeButtonEvent(x11, 1, down ? True : False, CurrentTime);
  XFlush(x11);
}

// Runs step every 50 ms until it returns true or 10 s have passed; then calls done with
// whether it succeeded. Main thread.
void whenTrue(std::function<bool()> step, std::function<void(bool)> done) {
  struct Poll {
    std::function<bool()> step;
    std::function<void(bool)> done;
    // 200 tries at 50 ms each make up the 10 s. The first comes after 50 ms, not at once.
    int left = 200;
  };
  g_timeout_add(
      50,
      [](gpointer data) -> gboolean {
        auto* poll = static_cast<Poll*>(data);
        bool ok = poll->step();
        // A true result ends the polling at once, even on the last try, and leaves the counter
        // alone.
        if (!ok && --poll->left > 0) return G_SOURCE_CONTINUE;
        poll->done(ok);
        delete poll;
        return G_SOURCE_REMOVE;
      },
      new Poll{std::move(step), std::move(done)});
}

// The window as a window manager that takes its time: while held, size and position requests
// wait, as they do until a window manager has answered them.
class SlowWindowManager final : public Shell {
 public:
  explicit SlowWindowManager(std::shared_ptr<GtkShell> shell) : shell_(std::move(shell)) {}

  // From here until release() only size and position requests are kept back. Events still reach
  // the page at once, which is how the page gets ahead of its window.
  void hold() {
    std::lock_guard lock(mu_);
    holding_ = true;
  }
  // Lets the waiting requests through, in order.
  void release() {
    // The requests are moved out and run without the lock. One that led back into setSize or
    // setPosition would otherwise lock mu_ twice on the same thread.
    std::vector<std::function<void()>> waiting;
    {
      std::lock_guard lock(mu_);
      // Changed together with the swap in one locked step, so no request can join the list after
      // it was emptied and be left there.
      holding_ = false;
      waiting.swap(waiting_);
    }
    for (auto& request : waiting) request();
  }

  void emit(const std::string& name, const Json& payload) override { shell_->emit(name, payload); }
  void setSize(int width, int height) override {
    // The size is copied, but the request also keeps a plain pointer to this object, which has to
    // live until the request has run.
    later([this, width, height] { shell_->setSize(width, height); });
  }
  void setPosition(int x, int y) override {
    later([this, x, y] { shell_->setPosition(x, y); });
  }
  void setAlwaysOnTop(bool on) override { shell_->setAlwaysOnTop(on); }
  void show() override { shell_->show(); }
  void unminimise() override { shell_->unminimise(); }
  void minimise() override { shell_->minimise(); }
  std::optional<std::vector<Screen>> screens() override { return shell_->screens(); }
  void setClipboardText(const std::string& text) override { shell_->setClipboardText(text); }
  void quit() override { shell_->quit(); }

 private:
  void later(std::function<void()> request) {
    {
      std::lock_guard lock(mu_);
      if (holding_) {
        waiting_.push_back(std::move(request));
        // A kept request returns to its caller as if done; the caller cannot tell that the window
        // has not changed yet.
        return;
      }
    }
    // Reached only when not holding, and after the lock is gone, for the same reason as in
    // release().
    request();
  }

  std::shared_ptr<GtkShell> shell_;
  std::mutex mu_;
  bool holding_ = false;
  std::vector<std::function<void()>> waiting_;
};

// Each test opens a real window, builds a controller with makeApp, adds a Report operation to the
// bound ones and calls run, which blocks until some callback quits the window. The page drives the
// test by calling Report; what the callbacks find is kept in locals and checked after run has
// returned. Because run blocks, those callbacks may hold the locals by reference.
class WindowTest : public ::testing::Test {
 protected:
  // GTK stays connected to the first display it opens: one X server for all tests of a process.
  static void SetUpTestSuite() { xvfb = new Xvfb(); }
  static void TearDownTestSuite() {
    delete xvfb;
    xvfb = nullptr;
  }

  void SetUp() override {
    // Checked per test: an empty display name would make every later step fail for a less obvious
    // reason.
    ASSERT_FALSE(xvfb->display().empty()) << "Xvfb did not start";
    // Has to be set before GtkShell::open connects to a display; the 1 replaces a value inherited
    // from the desktop.
    setenv("DISPLAY", xvfb->display().c_str(), 1);
    // With a Wayland display in the environment GDK might not use X11, and the mouse functions
    // above need an X display.
    unsetenv("WAYLAND_DISPLAY");
    // Keeps GTK from starting its accessibility bridge, which would look for a bus that a bare
    // test environment need not have.
    setenv("NO_AT_BRIDGE", "1", 1);
  }

  // Takes the general Shell, so a test can put SlowWindowManager between the controller and the
  // real window.
  std::shared_ptr<App> makeApp(const std::shared_ptr<Shell>& shell) {
    return App::create({
        .shell = shell,
        .newSession =
            [this](const std::string& relay, std::shared_ptr<agentcore::UI> ui) {
              // Also kept in the fixture, so a test can count its stops after the run. A further
              // session would take its place.
              session = std::make_shared<ScriptedSession>(relay, ui);
              agentcore::State ready;
              ready.phase = "ready";
              ready.code = "482913577";
              // Set before the session is handed over, because Run reads the list as its first
              // step.
              session->reportOnRun = {ready};
              return session;
            },
        .system = std::make_shared<FakeSystem>(),
        .permissionStatus = [] { return agentcore::Permissions{.screen = true, .control = true}; },
        .requestPermission = [](const std::string&) {},
        .actions = std::make_shared<platform::FakeDesktopActions>(),
    });
  }

  // Quits the window after a moment for the page to paint, with a screenshot just before.
  void screenshotAndQuit(const std::shared_ptr<GtkShell>& shell, const std::string& name) {
    // Holds its own reference to the window for the time until the timer fires. The result goes to
    // a field of the fixture, which outlives the run.
    struct Later {
      std::shared_ptr<GtkShell> shell;
      std::filesystem::path file;
      bool* written;
    };
    auto* later = new Later{shell, screenshotDir() / name, &screenshotWritten};
    g_timeout_add(
        1500,
        [](gpointer data) -> gboolean {
          auto* l = static_cast<Later*>(data);
          *l->written = writeScreenshot(l->file);
          // Quits only after the picture is taken, and also when it failed, so a missing picture
          // shows as a failed check and not as a hanging run.
          l->shell->quit();
          delete l;
          return G_SOURCE_REMOVE;
        },
        later);
  }

  // Ends a run that never reported, so a broken page fails the test instead of hanging it.
  // Returns the timer, to be removed once the run is over.
  static guint quitAfter(const std::shared_ptr<GtkShell>& shell, guint ms) {
    // The timer owns this copy. The function given last deletes it both after the timer has fired
    // and when g_source_remove takes the timer away early.
    auto* keep = new std::shared_ptr<GtkShell>(shell);
    return g_timeout_add_full(
        G_PRIORITY_DEFAULT, ms,
        [](gpointer data) -> gboolean {
          (*static_cast<std::shared_ptr<GtkShell>*>(data))->quit();
          return G_SOURCE_REMOVE;
        },
        keep, [](gpointer data) { delete static_cast<std::shared_ptr<GtkShell>*>(data); });
  }

  // One per process, shared by the tests; the other two fields are new for each test.
  static inline Xvfb* xvfb = nullptr;
  std::shared_ptr<ScriptedSession> session;
  bool screenshotWritten = false;
};

// The page collects its findings in one object and sends it at the end, after trying to leave for
// another address. That the report arrives at all shows that the page, its script and its
// operations survived the malformed messages and the refused navigation.
TEST_F(WindowTest, PageCallsOperationsAndReceivesEvents) {
  WindowOptions options = windowOptions();
  // The test's own files come first and the product's assets after them, so the page can load the
  // real runtime.js. The addresses returned are those of static objects.
  options.assets = [](std::string_view path) {
    if (path == kTestAsset.path) return &kTestAsset;
    return path == kTestScriptAsset.path ? &kTestScriptAsset : ui::findAsset(path);
  };
  options.startPath = "/test.html";
  auto shell = GtkShell::open(options);
  ASSERT_TRUE(shell) << shell.error().message;
  auto app = makeApp(*shell);

  std::optional<Json> report;
  // The operations of the real controller; the entries added below exist in this test only.
  Bindings bindings = bindApp(app);
  // Reported from a thread of its own, as a session task would.
  bindings["PushActivity"] = [app](const Json&) -> core::Result<Json> {
    // The join means that the event has been handed over before the call is answered. The page
    // subscribed before it called, so it cannot miss the event.
    std::thread([ui = app->ui()] {
      agentcore::Activity a;
      a.time = core::Timestamp::now();
      a.op = "Anna";
      a.text = "liest Systeminformationen";
      ui->OnActivity(a);
    }).join();
    return nullptr;
  };
  // Starts as true, so the check below also fails when Report was never called.
  bool grabbed = true;
  bindings["Report"] = [&](const Json& args) -> core::Result<Json> {
    // args is the list of the call's parameters, and the report is the first of them.
    report = args.at(0);
    // The page asked for a drag with no button held: nothing may hang on the pointer.
    GdkDisplay* display = gdk_display_get_default();
    grabbed = gdk_display_device_is_grabbed(
        display, gdk_seat_get_pointer(gdk_display_get_default_seat(display)));
    screenshotAndQuit(*shell, "window.png");
    return nullptr;
  };
  // 60 s is far more than the run should need. The timer is removed right after run so that it
  // cannot quit a later test's window.
  guint timer = quitAfter(*shell, 60'000);
  (*shell)->run({.bindings = std::move(bindings),
                 .startup = [app](const core::ContextPtr& ctx) { app->startup(ctx); },
                 .shutdown = [app] { app->shutdown(); }});
  g_source_remove(timer);

  // Fatal, because the lines below read from the report.
  ASSERT_TRUE(report) << "the page never reported";
  EXPECT_EQ((*report)["version"], version::kVersion);
  EXPECT_EQ((*report)["code"], "482913577");
  EXPECT_EQ((*report)["setCompact"], nullptr);
  // The call itself is answered with null; the new value reaches the page through the event only.
  EXPECT_EQ((*report)["compactEvent"], false);
  EXPECT_EQ((*report)["activity"], "liest Systeminformationen");
  EXPECT_EQ((*report)["drag"], nullptr);
  EXPECT_FALSE(grabbed) << "a drag started after the button was released";
  EXPECT_EQ((*report)["error"], "nur unter Windows");
  EXPECT_EQ((*report)["unknown"], "unknown method \"NoSuchMethod\"");
  EXPECT_EQ((*report)["text"], "Tarnu Testseite – Grüsse");
  EXPECT_EQ((*report)["blocked"], true) << "the page reached the network";
  EXPECT_EQ((*report)["inlineRan"], false) << "a script written into the page ran";
  EXPECT_EQ((*report)["location"], "tarnu://app/test.html") << "navigation left the page";
  EXPECT_TRUE(screenshotWritten);
  ASSERT_TRUE(session);
  // Exactly one stop: a session already stopped during the run, or stopped twice at the end, would
  // fail here.
  EXPECT_EQ(session->stops(), 1) << "shutdown stops the session";
}

// A chain of callbacks on the main loop: Report presses the button, the next step waits for the
// pointer grab and moves, the next waits for the window to arrive and releases, and the last
// watches that it stays put.
TEST_F(WindowTest, PressOnADragRegionMovesTheWindowUntilRelease) {
  WindowOptions options = windowOptions();
  options.assets = [](std::string_view path) {
    if (path == kDragAsset.path) return &kDragAsset;
    return path == kDragScriptAsset.path ? &kDragScriptAsset : ui::findAsset(path);
  };
  options.startPath = "/drag.html";
  auto shell = GtkShell::open(options);
  ASSERT_TRUE(shell) << shell.error().message;
  auto app = makeApp(*shell);

  int startX = 0;
  int startY = 0;
  int endX = 0;
  int endY = 0;
  bool dragged = false;
  bool followedAfterRelease = false;
  auto origin = [](int& x, int& y) {
    gdk_window_get_origin(gtk_widget_get_window(productWindow()), &x, &y);
  };
  Bindings bindings = bindApp(app);
  bindings["Report"] = [&](const Json&) -> core::Result<Json> {
    // The start position is read from the screen and not assumed, as the test does not choose
    // where the window opens.
    origin(startX, startY);
    // The pointer goes well inside the window before the press, so that the press reaches the
    // page, which is a drag region all over.
    moveMouse(startX + 100, startY + 100);
    pressMouse(true);
    // The page asks for the drag on its mouse press; the window then follows the pointer.
    whenTrue(pointerGrabbed, [&](bool grabbed) {
      // Two moves, as of a hand in motion. From the press at (100, 100) to (160, 140) the pointer
      // travels 60 and 40 pixels, and the window has to travel the same.
      moveMouse(startX + 130, startY + 120);
      moveMouse(startX + 160, startY + 140);
      whenTrue(
          [&] {
            // Stored on each try, so after a timeout the failure message gives the last position
            // seen.
            origin(endX, endY);
            return endX == startX + 60 && endY == startY + 40;
          },
          [&, grabbed](bool moved) {
            // Both are needed: a window that moved without a grab would not have been dragged.
            // grabbed was captured by value, because the callback that received it has returned by
            // now.
            dragged = grabbed && moved;
            pressMouse(false);
            // 200 and 150 pixels from where the button was pressed, so a window that still
            // followed would end up far from where it was left.
            moveMouse(startX + 300, startY + 250);
            // Watched for half a second: the window stays where the release left it.
            auto polls = std::make_shared<int>(0);
            whenTrue(
                [&, polls] {
                  int x = 0;
                  int y = 0;
                  origin(x, y);
                  if (x != endX || y != endY) followedAfterRelease = true;
                  // Ends after ten tries of 50 ms, the half second. A movement is only noted, so
                  // the watching always runs its full time.
                  return ++*polls == 10;
                },
                [&](bool) { (*shell)->quit(); });
          });
    });
    return nullptr;
  };
  guint timer = quitAfter(*shell, 60'000);
  (*shell)->run({.bindings = std::move(bindings),
                 .startup = [app](const core::ContextPtr& ctx) { app->startup(ctx); },
                 .shutdown = [app] { app->shutdown(); }});
  g_source_remove(timer);

  EXPECT_TRUE(dragged) << "window went from " << startX << "," << startY << " to " << endX << ","
                       << endY;
  EXPECT_FALSE(followedAfterRelease) << "the window kept following the pointer after the release";
}

// Each Report from the probe starts the next act: ready leads to the pixel check and then to the
// active state, compact to the held window and the question, question-compact to the release, and
// question to the last pixel check and the end.
TEST_F(WindowTest, RealPageIsDrawnAndAQuestionFromTheWidgetOpensInPlace) {
  WindowOptions options = windowOptions();
  options.assets = probedAssets;
  auto shell = GtkShell::open(options);
  ASSERT_TRUE(shell) << shell.error().message;
  // The controller is given this wrapper, while run, quit and the screen checks use the real
  // window behind it.
  auto wm = std::make_shared<SlowWindowManager>(*shell);
  auto app = makeApp(wm);

  std::vector<Json> reports;
  // Both texts start as complaints, so a check that never ran cannot pass for one that found
  // nothing.
  std::string readyPixels = "never checked";
  std::string questionPixels = "never checked";
  // Longer than the 60 s the run may take, so the question does not time out while the page is
  // still being looked at.
  auto askCtx = core::Context::withTimeout(core::Context::background(), 110s);
  std::thread asking;
  Bindings bindings = bindApp(app);
  bindings["Report"] = [&](const Json& args) -> core::Result<Json> {
    Json report = args.at(0);
    reports.push_back(report);
    if (report["stage"] == "ready") {
      // The report is captured by value: this call returns at once and the looks at the screen
      // come later.
      whenPixels([report] { return readyLooksRight(report); },
                 [&](std::string failure) {
                   readyPixels = std::move(failure);
                   // Written whatever the check found, so a failure comes with a picture of what
                   // was on the screen.
                   writeScreenshot(screenshotDir() / "page.png");
                   // A supporter takes over: the window shrinks to the widget.
                   app->ui()->OnState(activeState());
                 });
    } else if (report["stage"] == "compact") {
      // A question while compact: the page shows it before the window has grown back.
      wm->hold();
      // Ask blocks until the question is answered or its context ends, so it needs a thread of its
      // own; on this one it would stop the main loop that has to draw the question. The hold comes
      // first, to catch the request to grow.
      asking = std::thread([&] { (void)app->ui()->Ask(askCtx, controlQuestion()); });
    } else if (report["stage"] == "question-compact") {
      // The page has now drawn the question in the small window. Letting the size through here
      // makes the window grow underneath an open question.
      wm->release();
    } else {
      // Reached for the stage question, when the window is back above 600 pixels in height.
      whenPixels([report] { return questionLooksRight(report); },
                 [&](std::string failure) {
                   questionPixels = std::move(failure);
                   writeScreenshot(screenshotDir() / "page-question.png");
                   (*shell)->quit();
                 });
    }
    return nullptr;
  };
  guint timer = quitAfter(*shell, 60'000);
  (*shell)->run({.bindings = std::move(bindings),
                 .startup = [app](const core::ContextPtr& ctx) { app->startup(ctx); },
                 .shutdown = [app] { app->shutdown(); }});
  g_source_remove(timer);
  // Nobody answers the question in this test. The cancel is what ends Ask, so it has to come
  // before the join.
  askCtx->cancel();
  // If the compact stage was never reported, no thread was started and there is nothing to join.
  if (asking.joinable()) asking.join();

  // Fatal, since the entries 0 and 3 are read below.
  ASSERT_EQ(reports.size(), 4u) << "the page did not report every stage";
  EXPECT_EQ(reports[0]["fonts"], "loaded");
  EXPECT_EQ(readyPixels, "");
  const Json& question = reports[3];
  EXPECT_EQ(question["stage"], "question");
  // Giving focus to a button in a window too small for it can make the browser scroll. The list
  // names elements that are not at their origin, so it has to be empty.
  EXPECT_EQ(question["scrolled"], Json::array()) << "opening the question scrolled the page";
  // Compared exactly with the rectangle from the first stage: after shrinking and growing back the
  // title bar has to be at the same place and of the same size.
  EXPECT_EQ(question["topbar"], reports[0]["topbar"]) << "the title bar moved";
  EXPECT_EQ(question["focus"], "q-allow");
  EXPECT_EQ(questionPixels, "");
}

TEST_F(WindowTest, CrashedPageIsLoadedAgain) {
  WindowOptions options = windowOptions();
  options.assets = probedAssets;
  auto shell = GtkShell::open(options);
  ASSERT_TRUE(shell) << shell.error().message;
  auto app = makeApp(*shell);

  // Both counters live outside the page and therefore continue across the loss of its process.
  int snapshots = 0;
  int ready = 0;
  std::string reloadedPixels = "never checked";
  Bindings bindings = bindApp(app);
  // A copy of the real operation, taken before the entry is replaced. Looking it up inside the new
  // function would find that function itself and recurse.
  Binding snapshot = bindings.at("GetSnapshot");
  bindings["GetSnapshot"] = [&, snapshot](const Json& args) {
    ++snapshots;
    return snapshot(args);
  };
  bindings["Report"] = [&](const Json& args) -> core::Result<Json> {
    Json report = args.at(0);
    if (report["stage"] != "ready") return nullptr;
    // The first ready report ends the page's process from within the call; the second can only
    // come from a page that was loaded again and ran the probe anew.
    if (++ready == 1) {
      GtkWidget* window = productWindow();
      if (!window) return core::fail("no window");
      webkit_web_view_terminate_web_process(WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window))));
      return nullptr;
    }
    // Looks at the screen as well, since a reloaded page could run its scripts and still not be
    // drawn.
    whenPixels([report] { return readyLooksRight(report); },
               [&](std::string failure) {
                 reloadedPixels = std::move(failure);
                 writeScreenshot(screenshotDir() / "page-reloaded.png");
                 (*shell)->quit();
               });
    return nullptr;
  };
  guint timer = quitAfter(*shell, 60'000);
  (*shell)->run({.bindings = std::move(bindings),
                 .startup = [app](const core::ContextPtr& ctx) { app->startup(ctx); },
                 .shutdown = [app] { app->shutdown(); }});
  g_source_remove(timer);

  // Two and not more: a page that kept being loaded again would push both counts higher.
  EXPECT_EQ(ready, 2) << "the page was not loaded again after its process ended";
  EXPECT_EQ(snapshots, 2);
  EXPECT_EQ(reloadedPixels, "");
}

}  // namespace
}  // namespace tarnu::app
