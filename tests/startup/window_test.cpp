// The run-event and single-instance callbacks with the real shell under a
// display server: exit requests turned into the page's close requests, the
// end of the process once the page destroys its window, and second starts of
// the real executable.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "commands/dispatch.hpp"
#include "app/callbacks.hpp"
#include "shell/app.hpp"
#include "shell/plugins.hpp"
#include "../support/main_loop.hpp"
#include "shell/single_instance.hpp"
#include "test_support.hpp"

namespace corlumo {
shell::ApplicationManifest startup_page_context();
}

namespace {

using namespace corlumo;
using namespace corlumo::shell;
using startup_test::RunOptions;
using startup_test::RunResult;

bool g_have_display = false;

using test_support::spin_for;
using test_support::spin_until;

// The JSON value of `expression` in the page.
Json js(Window& w, const std::string& expression) {
  return test_support::run_in_page(w.web_view(), "return await (" + expression + ");");
}

struct Outcome {
  int exit_code = -1;
  std::vector<RunEventKind> events;
};

// Runs the shell with the test page, the single-instance plugin and
// `on_run_event`, and plays `scenario` once the page listens to the close
// request. `second_start` is called for every second start, before
// `focus_main_window`.
Outcome with_app(const std::function<void(App&, Window&)>& scenario,
                 std::function<void(App&)> second_start = {}) {
  Outcome out;
  Builder builder;
  builder.plugin(make_single_instance_plugin(
      [second_start](App& app, std::vector<std::string> args, std::string cwd) {
        if (second_start) second_start(app);
        startup::focus_main_window(app, std::move(args), std::move(cwd));
      }));
  builder.plugin(make_app_config_plugin());
  builder.invoke_handler([](Call call) { return dispatch_command(std::move(call)); });
  BuildResult built = builder.build(startup_page_context());
  EXPECT_TRUE(built.app) << built.error;
  if (!built.app) return out;
  bool played = false;
  out.exit_code = built.app->run([&](App& app, const RunEvent& e) {
    out.events.push_back(e.kind);
    startup::on_run_event(app, e);
    if (e.kind != RunEventKind::Ready || played) return;
    played = true;
    Window* w = app.get_window("main");
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(spin_until([&] { return js(*w, "window.listening") == true; }));
    scenario(app, *w);
  });
  return out;
}

RunResult start_again(const std::vector<std::string>& args) {
  RunOptions o;
  o.limit = std::chrono::seconds(90);
  return startup_test::run_program(CORLUMO_INSTALLER_EXE, args, o);
}

class StartupWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_have_display) GTEST_SKIP() << "no display server";
  }
};

TEST_F(StartupWindow, AnExitRequestBecomesACloseRequestOfTheWindow) {
  bool still_open = false;
  Outcome o = with_app([&](App& app, Window& w) {
    // Without and with an exit code: prevented, and the page is asked.
    app.request_exit();
    EXPECT_TRUE(spin_until([&] { return js(w, "window.closeRequests.length") == 1; }));
    app.request_exit(3);
    EXPECT_TRUE(spin_until([&] { return js(w, "window.closeRequests.length") == 2; }));
    EXPECT_EQ(js(w, "window.closeRequests"),
              Json({"corlumo://close-requested", "corlumo://close-requested"}));
    spin_for(200);
    still_open = app.get_window("main") == &w;

    // The page lets the next one through and destroys its window: the
    // shell's own exit request then finds no window and the loop ends.
    js(w, "(window.letCloseThrough = true)");
    app.request_exit();
  });
  EXPECT_TRUE(still_open);
  EXPECT_EQ(o.exit_code, 0);
  ASSERT_FALSE(o.events.empty());
  EXPECT_EQ(o.events.front(), RunEventKind::Ready);
  EXPECT_EQ(o.events.back(), RunEventKind::Exit);
  EXPECT_EQ(std::count(o.events.begin(), o.events.end(), RunEventKind::ExitRequested), 4);
}

TEST_F(StartupWindow, ASecondStartFocusesTheWindowAndEnds) {
  int seen_with_window = 0;
  int seen_without_window = 0;
  bool focused_before = true;
  Outcome o = with_app(
      [&](App& app, Window& w) {
        // The ready event focused the window.
        EXPECT_TRUE(spin_until([&] { return w.is_focused(); }, 3000));

        // Another window has the focus when the second start comes.
        GtkWidget* other = gtk_window_new();
        gtk_window_set_title(GTK_WINDOW(other), "other");
        gtk_window_present(GTK_WINDOW(other));
        spin_until([&] { return !w.is_focused(); }, 3000);
        focused_before = w.is_focused();

        auto second = std::async(std::launch::async, [] { return start_again({"--extra", "ignored"}); });
        EXPECT_TRUE(spin_until([&] { return seen_with_window == 1; }, 20000));
        RunResult r = second.get();
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        // The second start ran up to the single-instance check and no
        // further: its first line only, and no window.
        EXPECT_EQ(startup_test::split_lines(r.out).size(), 1u) << r.out;
        EXPECT_NE(r.out.find(", /Volumes/Corlumo Installer"), std::string::npos) << r.out;
        EXPECT_TRUE(spin_until([&] { return w.is_focused(); }, 3000));
        EXPECT_EQ(app.get_window("main"), &w);
        gtk_window_destroy(GTK_WINDOW(other));

        // While the process is ending, after its window is gone, a second
        // start still ends with 0 and its notice does nothing.
        w.destroy();
        EXPECT_EQ(app.get_window("main"), nullptr);
        auto late = std::async(std::launch::async, [] { return start_again({}); });
        EXPECT_TRUE(spin_until([&] { return seen_without_window == 1; }, 20000));
        EXPECT_EQ(late.get().exit_code, 0);
      },
      [&](App& app) { (app.get_window("main") ? seen_with_window : seen_without_window) += 1; });
  EXPECT_FALSE(focused_before) << "the other window never took the focus";
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(seen_with_window, 1);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  startup_test::TempDir home("startup-window");
  const std::string dir = home.path().string();
  std::filesystem::create_directories(dir + "/run");
  std::filesystem::permissions(dir + "/run", std::filesystem::perms(0700));
  setenv("HOME", dir.c_str(), 1);
  setenv("XDG_CACHE_HOME", (dir + "/.cache").c_str(), 1);
  setenv("XDG_DATA_HOME", (dir + "/.local/share").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir + "/.config").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (dir + "/run").c_str(), 1);
  setenv("TMPDIR", dir.c_str(), 1);
  unsetenv("DETACH_VOLUME");
  // A crash report of a second start would go to a loopback port where
  // nothing listens.
  setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  g_have_display = (getenv("DISPLAY") || getenv("WAYLAND_DISPLAY")) && gtk_init_check();
  return RUN_ALL_TESTS();
}
