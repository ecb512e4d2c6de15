// The real window under a private Xvfb: the page loads through the embedded scheme, calls bound
// operations and receives events through the page runtime, and a screenshot is written.
#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "app/app.h"
#include "app/entry.h"
#include "app/gtk_shell.h"
#include "fakes.h"
#include "support/xvfb.h"
#include "version/version.h"

namespace tarnu::app {
namespace {

using core::Json;
using testing::FakeSystem;
using testing::ScriptedSession;
using tarnu::testing::Xvfb;
using namespace std::chrono_literals;

// Calls the way the page would, and reports what it saw through the test-only "Report".
constexpr std::string_view kTestPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><script src="runtime.js"></script>
<style>body{margin:0;background:#fff;font:15px sans-serif;color:#0e0e10}
#bar{height:40px;background:#6053e5;color:#fff;padding:10px;box-sizing:border-box;--tarnu-drag:drag}
</style></head>
<body><div id="bar">Tarnu Testseite – Grüsse</div><pre id="log"></pre>
<script>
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
</script></body></html>
)html";

const ui::Asset kTestAsset{
    "/test.html",
    "text/html",
    {reinterpret_cast<const unsigned char*>(kTestPage.data()), kTestPage.size()}};

std::filesystem::path screenshotDir() {
  auto dir = std::filesystem::path(TARNU_BINARY_DIR) / "screenshots";
  std::filesystem::create_directories(dir);
  return dir;
}

// The whole X screen as a person would see it.
bool writeScreenshot(const std::filesystem::path& file) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                               gdk_window_get_height(root));
  if (!shot) return false;
  bool ok = gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(shot);
  return ok;
}

class WindowTest : public ::testing::Test {
 protected:
  // GTK stays connected to the first display it opens: one X server for all tests of a process.
  static void SetUpTestSuite() { xvfb = new Xvfb(); }
  static void TearDownTestSuite() {
    delete xvfb;
    xvfb = nullptr;
  }

  void SetUp() override {
    ASSERT_FALSE(xvfb->display().empty()) << "Xvfb did not start";
    setenv("DISPLAY", xvfb->display().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("NO_AT_BRIDGE", "1", 1);
  }

  std::shared_ptr<App> makeApp(const std::shared_ptr<GtkShell>& shell) {
    return App::create({
        .shell = shell,
        .newSession =
            [this](const std::string& relay, std::shared_ptr<agentcore::UI> ui) {
              session = std::make_shared<ScriptedSession>(relay, ui);
              agentcore::State ready;
              ready.phase = "ready";
              ready.code = "482913577";
              session->reportOnRun = {ready};
              return session;
            },
        .system = std::make_shared<FakeSystem>(),
        .permissionStatus = [] { return agentcore::Permissions{.screen = true, .control = true}; },
        .requestPermission = [](const std::string&) {},
        .startDetached = [](const std::vector<std::string>&) {},
    });
  }

  // Quits the window after a moment for the page to paint, with a screenshot just before.
  void screenshotAndQuit(const std::shared_ptr<GtkShell>& shell, const std::string& name) {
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
          l->shell->quit();
          delete l;
          return G_SOURCE_REMOVE;
        },
        later);
  }

  // Ends a run that never reported, so a broken page fails the test instead of hanging it.
  // Returns the timer, to be removed once the run is over.
  static guint quitAfter(const std::shared_ptr<GtkShell>& shell, guint ms) {
    auto* keep = new std::shared_ptr<GtkShell>(shell);
    return g_timeout_add_full(
        G_PRIORITY_DEFAULT, ms,
        [](gpointer data) -> gboolean {
          (*static_cast<std::shared_ptr<GtkShell>*>(data))->quit();
          return G_SOURCE_REMOVE;
        },
        keep, [](gpointer data) { delete static_cast<std::shared_ptr<GtkShell>*>(data); });
  }

  static inline Xvfb* xvfb = nullptr;
  std::shared_ptr<ScriptedSession> session;
  bool screenshotWritten = false;
};

TEST_F(WindowTest, PageCallsOperationsAndReceivesEvents) {
  WindowOptions options = windowOptions();
  options.assets = [](std::string_view path) {
    return path == kTestAsset.path ? &kTestAsset : ui::findAsset(path);
  };
  options.startPath = "/test.html";
  auto shell = GtkShell::open(options);
  ASSERT_TRUE(shell) << shell.error().message;
  auto app = makeApp(*shell);

  std::optional<Json> report;
  Bindings bindings = bindApp(app);
  // Reported from a thread of its own, as a session task would.
  bindings["PushActivity"] = [app](const Json&) -> core::Result<Json> {
    std::thread([ui = app->ui()] {
      agentcore::Activity a;
      a.time = core::Timestamp::now();
      a.op = "Anna";
      a.text = "liest Systeminformationen";
      ui->OnActivity(a);
    }).join();
    return nullptr;
  };
  bindings["Report"] = [&](const Json& args) -> core::Result<Json> {
    report = args.at(0);
    screenshotAndQuit(*shell, "window.png");
    return nullptr;
  };
  guint timer = quitAfter(*shell, 60'000);
  (*shell)->run({.bindings = std::move(bindings),
                 .startup = [app](const core::ContextPtr& ctx) { app->startup(ctx); },
                 .shutdown = [app] { app->shutdown(); }});
  g_source_remove(timer);

  ASSERT_TRUE(report) << "the page never reported";
  EXPECT_EQ((*report)["version"], version::kVersion);
  EXPECT_EQ((*report)["code"], "482913577");
  EXPECT_EQ((*report)["setCompact"], nullptr);
  EXPECT_EQ((*report)["compactEvent"], false);
  EXPECT_EQ((*report)["activity"], "liest Systeminformationen");
  EXPECT_EQ((*report)["drag"], nullptr);
  EXPECT_EQ((*report)["error"], "nur unter Windows");
  EXPECT_EQ((*report)["unknown"], "unknown method \"NoSuchMethod\"");
  EXPECT_EQ((*report)["text"], "Tarnu Testseite – Grüsse");
  EXPECT_EQ((*report)["blocked"], true) << "the page reached the network";
  EXPECT_EQ((*report)["location"], "tarnu://app/test.html") << "navigation left the page";
  EXPECT_TRUE(screenshotWritten);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->stops(), 1) << "shutdown stops the session";
}

TEST_F(WindowTest, RealPageLoadsAndAsksForItsSnapshot) {
  auto shell = GtkShell::open(windowOptions());
  ASSERT_TRUE(shell) << shell.error().message;
  ASSERT_NE(ui::findAsset("/index.html"), nullptr);
  auto app = makeApp(*shell);

  bool asked = false;
  Bindings bindings = bindApp(app);
  Binding snapshot = bindings.at("GetSnapshot");
  bindings["GetSnapshot"] = [&, snapshot](const Json& args) {
    if (!asked) screenshotAndQuit(*shell, "page.png");
    asked = true;
    return snapshot(args);
  };
  guint timer = quitAfter(*shell, 60'000);
  (*shell)->run({.bindings = std::move(bindings),
                 .startup = [app](const core::ContextPtr& ctx) { app->startup(ctx); },
                 .shutdown = [app] { app->shutdown(); }});
  g_source_remove(timer);

  EXPECT_TRUE(asked) << "the page never called GetSnapshot";
  EXPECT_TRUE(screenshotWritten);
}

}  // namespace
}  // namespace tarnu::app
