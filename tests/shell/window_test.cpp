// The real shell under a display server: window "main" with a small test
// page, driven through the page's own IPC.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#if __has_include(<httplib.h>)
#include <httplib.h>
#define SHELL_TEST_HTTP 1
#endif
#if __has_include("loopback.hpp")
#include <poll.h>

#include "loopback.hpp"
#define SHELL_TEST_LOOPBACK 1
#endif

#include "commands/decode.hpp"
#include "commands/dispatch.hpp"
#include "shell/app.hpp"
#include "shell/ipc_bridge.hpp"
#include "shell/plugins.hpp"
#include "../support/main_loop.hpp"

// Last: the X11 headers define macros that clash with other headers.
#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
#endif

namespace corlumo {
shell::ApplicationManifest test_page_context();
}

namespace corlumo::shell {
namespace {

bool g_have_display = false;
std::filesystem::path g_home;

using test_support::spin_for;
using test_support::spin_until;

// Runs `body` as the body of an async function in the page; the JSON value of
// what it returns.
Json js(Window& w, const std::string& body) { return test_support::run_in_page(w.web_view(), body); }

bool loaded(Window& w) {
  const char* uri = webkit_web_view_get_uri(w.web_view());
  return !webkit_web_view_is_loading(w.web_view()) && uri;
}

// How often the command "test_record" ran.
std::atomic<int> g_recorded{0};

// Set to end the stream of "test_flow".
std::atomic<bool> g_flow_stop{false};

// The command handler of these tests: the back end's, plus one command that
// streams numbered channel messages from a worker thread before answering,
// and one that counts its calls.
bool test_handler(Call call) {
  if (call.name == "test_record") {
    call.reply->resolve(std::to_string(++g_recorded));
    return true;
  }
  if (call.name == "test_flow") {
    // Numbered channel messages at a steady pace until "test_flow_stop";
    // answers with how many it sent.
    ChannelPtr channel = call.app->channel(std::get<Json>(call.payload).value("onProgress", Json(nullptr)));
    if (!channel) {
      call.reply->reject("no channel");
      return true;
    }
    g_flow_stop = false;
    std::thread([channel, reply = call.reply] {
      int sent = 0;
      while (!g_flow_stop) {
        channel->send(std::to_string(sent++));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      reply->resolve(std::to_string(sent));
    }).detach();
    return true;
  }
  if (call.name == "test_flow_stop") {
    g_flow_stop = true;
    call.reply->resolve("");
    return true;
  }
  if (call.name == "test_stream") {
    const Json& args = std::get<Json>(call.payload);
    ChannelPtr channel = call.app->channel(args.value("onProgress", Json(nullptr)));
    int count = args.value("count", 0);
    if (!channel) {
      call.reply->reject("no channel");
      return true;
    }
    std::thread([channel, count, reply = call.reply] {
      for (int i = 0; i < count; ++i) channel->send(std::to_string(i));
      reply->resolve("\"done\"");
    }).detach();
    return true;
  }
  return dispatch_command(std::move(call));
}

struct Outcome {
  int exit_code = -1;
  bool ready = false;
  bool exit_event = false;
};

// Builds the shell from the test page's manifest, runs the loop and plays
// `scenario` once the window "main" shows its page. The window is destroyed
// afterwards unless the scenario did so.
Outcome with_app(const std::function<void(App&, Window&)>& scenario,
                 const std::function<void(ApplicationManifest&)>& tweak = {}) {
  Outcome out;
  ApplicationManifest m = test_page_context();
  if (tweak) tweak(m);
  std::string label = m.windows.at(0).label;
  Builder builder;
  builder.plugin(make_clipboard_plugin());
  builder.plugin(make_shell_plugin());
  builder.plugin(make_dialog_plugin());
  builder.plugin(make_http_plugin());
  builder.plugin(make_upload_plugin());
  builder.plugin(make_system_info_plugin());
  builder.plugin(make_app_config_plugin());
  builder.invoke_handler(test_handler);
  BuildResult built = builder.build(std::move(m));
  EXPECT_TRUE(built.app) << built.error;
  if (!built.app) return out;
  out.exit_code = built.app->run([&](App& app, const RunEvent& e) {
    if (e.kind == RunEventKind::Exit) out.exit_event = true;
    if (e.kind != RunEventKind::Ready || out.ready) return;
    out.ready = true;
    Window* w = app.get_window(label);
    EXPECT_NE(w, nullptr);
    if (!w) {
      app.request_exit(1);
      return;
    }
    EXPECT_TRUE(spin_until([&] { return loaded(*w); }));
    scenario(app, *w);
    if (Window* still = app.get_window(label)) still->destroy();
  });
  return out;
}

class ShellWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_have_display) GTEST_SKIP() << "no display server";
  }
};

TEST_F(ShellWindow, StartUpScriptRunsBeforeThePageAndShowsThePage) {
  Outcome o = with_app([](App&, Window& w) {
    Json r = js(w,
                "return { seen: window.seenAtStart, os: window.os,"
                " mac: window.byOs('cl_vsq_win', 'cl_vsq_mac'), one: window.byOs('x') === undefined,"
                " source: window.byOs.toString(), name: window.byOs.name, arity: window.byOs.length,"
                " uri: location.href, title: document.title }");
    EXPECT_EQ(r["seen"], Json({{"os", "mac"}, {"byOs", "function"}}));
    EXPECT_EQ(r["os"], "mac");
    EXPECT_EQ(r["mac"], "cl_vsq_mac");
    EXPECT_EQ(r["one"], true);
    EXPECT_EQ(r["source"], "function byOs(win, mac) {\n                    return mac;\n                }");
    EXPECT_EQ(r["name"], "byOs");
    EXPECT_EQ(r["arity"], 2);
    EXPECT_EQ(r["uri"], "corlumo://localhost/index.html");
    EXPECT_EQ(r["title"], "Installer");

    // The window: not resizable, its content 600 x 400, its title kept.
    EXPECT_FALSE(gtk_window_get_resizable(w.gtk_window()));
    EXPECT_STREQ(gtk_window_get_title(w.gtk_window()), "Installer");
    EXPECT_TRUE(spin_until([&] {
      return gtk_widget_get_width(GTK_WIDGET(w.web_view())) == 600 &&
             gtk_widget_get_height(GTK_WIDGET(w.web_view())) == 400;
    }));
    EXPECT_EQ(gtk_widget_get_width(GTK_WIDGET(w.web_view())), 600);
    EXPECT_EQ(gtk_widget_get_height(GTK_WIDGET(w.web_view())), 400);
    Json size = js(w, "return await call('plugin:window|inner_size', {})");
    EXPECT_EQ(size["value"]["width"], 600);

#ifdef GDK_WINDOWING_X11
    // The manifest's icon pixels reach the window manager.
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(w.gtk_window()));
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.gtk_window()));
    if (GDK_IS_X11_SURFACE(surface)) {
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* prop = nullptr;
      XGetWindowProperty(gdk_x11_display_get_xdisplay(display), gdk_x11_surface_get_xid(surface),
                         gdk_x11_get_xatom_by_name_for_display(display, "_NET_WM_ICON"), 0, 2, False,
                         AnyPropertyType, &type, &format, &items, &after, &prop);
      ASSERT_NE(prop, nullptr);
      auto* longs = reinterpret_cast<unsigned long*>(prop);
      EXPECT_EQ(longs[0], 513u);
      EXPECT_EQ(longs[1], 512u);
      EXPECT_EQ(after, 513u * 512u * 4u);  // the pixels follow, 4 bytes each
      XFree(prop);
    }
#endif

    // The screenshot of the window, kept beside the test, once the page has
    // been painted: two animation frames of the page have passed, and the
    // window has had a moment to show the last one.
    EXPECT_EQ(js(w, "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
                    " return true"), true);
    spin_for(300);
    std::string shot = std::string(SHELL_ARTIFACT_DIR) + "/window-main.png";
    std::filesystem::remove(shot);
    std::string cmd = "import -window root '" + shot + "' 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_TRUE(std::filesystem::exists(shot));
  });
  EXPECT_TRUE(o.ready);
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_TRUE(o.exit_event);
}

TEST_F(ShellWindow, CommandsAreAnsweredOrRejected) {
  with_app([](App& app, Window& w) {
    struct Case {
      const char* cmd;
      const char* args;
      Json expected;
    };
    const std::string home = g_home.string();
    const Case cases[] = {
        {"get_env", "{ name: 'HOME' }", {{"ok", true}, {"value", home}}},
        {"get_env", "{ name: 'CORLUMO_SURELY_UNSET' }", {{"ok", true}, {"value", nullptr}}},
        {"fs_exists", "{ Path: '/' }",
         {{"ok", false},
          {"error", "invalid args `path` for command `fs_exists`: command fs_exists missing required key path"}}},
        {"nope", "{}", {{"ok", false}, {"error", "Command nope not found"}}},
        {"Get_env", "{ name: 'HOME' }", {{"ok", false}, {"error", "Command Get_env not found"}}},
        {"plugin:window|minimize", "{}",
         {{"ok", false}, {"error", "Command plugin:window|minimize not allowed by ACL"}}},
        {"plugin:app|version", "{}", {{"ok", true}, {"value", "0.1.3"}}},
        {"plugin:app|name", "{}", {{"ok", true}, {"value", "Corlumo Installer"}}},
        {"plugin:menu|append", "{}",
         {{"ok", false}, {"error", "Command plugin:menu|append is not available in this shell"}}},
        {"plugin:path|join", "{ paths: ['/a/b', 'c', 'installer-0.1.3.zip'] }",
         {{"ok", true}, {"value", "/a/b/c/installer-0.1.3.zip"}}},
        {"plugin:path|resolve_directory", "{ directory: 'AppCache' }",
         {{"ok", true}, {"value", (g_home / ".cache" / app.manifest().identifier).string()}}},
        {"plugin:window|start_dragging", "{}", {{"ok", true}, {"value", nullptr}}},
        {"plugin:window|internal_toggle_maximize", "{}", {{"ok", true}, {"value", nullptr}}},
        {"plugin:window|is_resizable", "{}", {{"ok", true}, {"value", false}}},
        {"plugin:window|is_closable", "{}", {{"ok", true}, {"value", false}}},
        {"plugin:window|title", "{}", {{"ok", true}, {"value", "Installer"}}},
        {"plugin:window|close", "{ label: 'nobody' }", {{"ok", false}, {"error", "window not found"}}},
        {"plugin:event|listen", "{ event: 'bad event', handler: { $channel: 1 } }",
         {{"ok", false}, {"error", "invalid event name: bad event"}}},
        // A handler is a channel as every other channel argument is: the
        // object with the one member $channel.
        {"plugin:event|listen", "{ event: 'ev', target: { kind: 'Any' }, handler: { $channel: 918005, x: 1 } }",
         {{"ok", false}, {"error", "invalid args `handler` for command `listen`: expected a channel"}}},
        {"plugin:event|listen", "{ event: 'ev', target: { kind: 'Any' }, handler: { $channel: 4294967296 } }",
         {{"ok", false}, {"error", "invalid args `handler` for command `listen`: expected a channel"}}},
        {"plugin:shell|execute", "{ program: 'sh', args: ['-c', 'true'] }",
         {{"ok", false}, {"error", "program not allowed on the configured shell scope: sh"}}},
        {"plugin:dialog|open", "{ options: 'x' }",
         {{"ok", false},
          {"error", "invalid args `options` for command `open`: expected an object with true or false in "
                    "`directory` and `multiple`"}}},
        {"plugin:dialog|save", "{ options: { directory: 'yes' } }",
         {{"ok", false},
          {"error", "invalid args `options` for command `save`: expected an object with true or false in "
                    "`directory` and `multiple`"}}},
    };
    for (const auto& c : cases) {
      Json r = js(w, std::string("return await call('") + c.cmd + "', " + c.args + ")");
      EXPECT_EQ(r, c.expected) << c.cmd;
    }
    // A raw byte payload reaches the command handler as bytes.
    Json bytes = js(w,
                    "return JSON.parse(await window.webkit.messageHandlers.corlumo.postMessage("
                    "JSON.stringify({ cmd: 'fs_exists', bytes: 'AAEC', key: window.__corlumoIpcKey })))");
    EXPECT_EQ(bytes, Json({{"ok", false},
                           {"error", "invalid args `path` for command `fs_exists`: command fs_exists expected a value "
                                     "for key path but the IPC call used a bytes payload"}}));
    Json bad_bytes = js(w,
                        "return JSON.parse(await window.webkit.messageHandlers.corlumo.postMessage("
                        "JSON.stringify({ cmd: 'fs_exists', bytes: '***', key: window.__corlumoIpcKey })))");
    EXPECT_EQ(bad_bytes["ok"], false);
    // A short call nested very deeply is refused instead of exhausting the
    // stack; a moderately nested argument still reaches the command.
    Json deep = js(w,
                   "const n = 100000;"
                   "return JSON.parse(await window.webkit.messageHandlers.corlumo.postMessage("
                   "keyed('{\"cmd\":\"get_env\",\"args\":{\"name\":\"HOME\",\"extra\":' + '['.repeat(n) + ']'.repeat(n) + '}}')))");
    EXPECT_EQ(deep, Json({{"ok", false},
                          {"error", "invalid IPC message: arrays and objects nested more than 256 levels deep"}}));
    // With the call and its arguments: 256 levels; the brackets inside the
    // text "[{\"" are no nesting.
    Json nested = js(w,
                     "const n = 254;"
                     "return JSON.parse(await window.webkit.messageHandlers.corlumo.postMessage("
                     "keyed('{\"cmd\":\"get_env\",\"args\":{\"name\":\"HOME\",\"extra\":\"[{\\\\\\\"\",\"deep\":' + '['.repeat(n) + ']'.repeat(n) + '}}')))");
    EXPECT_EQ(nested, Json({{"ok", true}, {"value", g_home.string()}}));
    // Not a JSON call at all (but for the key).
    Json bad = js(w, "return JSON.parse(await window.webkit.messageHandlers.corlumo.postMessage(keyed('{oops')))");
    EXPECT_EQ(bad["ok"], false);
    EXPECT_EQ(bad["error"].get<std::string>().rfind("invalid IPC message: not JSON text (parse error at", 0), 0u)
        << bad.dump();
    // A raw U+0000 ends no message: a whole keyed call followed by it and
    // more text is refused as a whole, not run as the call before it. The
    // escaped form inside a string is an ordinary argument.
    Json nul = js(w, "return JSON.parse(await window.webkit.messageHandlers.corlumo.postMessage("
                     "keyed('{\"cmd\":\"get_env\",\"args\":{\"name\":\"HOME\"}}') + '\\u0000 trailing junk {'))");
    EXPECT_EQ(nul["ok"], false);
    EXPECT_EQ(nul["error"].get<std::string>().rfind("invalid IPC message: not JSON text (U+0000 at byte ", 0), 0u)
        << nul.dump();
    Json escaped = js(w, "return await call('get_env', { name: 'HOME\\u0000' })");
    EXPECT_EQ(escaped, Json({{"ok", true}, {"value", nullptr}}));
    // A number beyond the range of a double is no JSON value the call can
    // carry; it is refused like other text that does not parse.
    Json overflow = js(w, "return JSON.parse(await window.webkit.messageHandlers.corlumo.postMessage("
                          "keyed('{\"cmd\":\"get_env\",\"args\":{\"name\":1e999}}')))");
    EXPECT_EQ(overflow["ok"], false);
    EXPECT_EQ(overflow["error"].get<std::string>().rfind("invalid IPC message: not JSON text (number overflow", 0),
              0u)
        << overflow.dump();
    // An argument holding half of a surrogate pair, which JSON text from a
    // script may carry but no UTF-8 text can.
    Json lone = js(w, "return await call('get_env', { name: 'HOME\\ud800' })");
    EXPECT_EQ(lone["ok"], false);
    EXPECT_EQ(lone["error"].get<std::string>().rfind("invalid IPC message: a string holds a lone surrogate (", 0),
              0u)
        << lone.dump();

    // A message above 16 MiB is refused before it is parsed, and its
    // command does not run; one just below the limit is carried out.
    const int before = g_recorded;
    Json huge = js(w, "return await call('test_record', { pad: 'x'.repeat(16 * 1024 * 1024) })");
    EXPECT_EQ(huge, Json({{"ok", false}, {"error", "invalid IPC message: longer than 16 MiB"}}));
    Json wide = js(w, "return await call('test_record', { pad: '\\u20ac'.repeat(6 * 1024 * 1024) })");
    EXPECT_EQ(wide, Json({{"ok", false}, {"error", "invalid IPC message: longer than 16 MiB"}}));
    EXPECT_EQ(g_recorded, before);
    Json near = js(w, "return await call('test_record', { pad: 'x'.repeat(16 * 1024 * 1024 - 128) })");
    EXPECT_EQ(near, Json({{"ok", true}, {"value", before + 1}}));
    // The window was not minimised by the refused call, nor maximised.
    EXPECT_FALSE(w.is_minimized());
    EXPECT_FALSE(w.is_maximized());
  });
}

TEST_F(ShellWindow, AssetsCarryTheirContentTypeAndNoOtherHeader) {
  with_app([](App&, Window& w) {
    Json r = js(w, R"(
      const out = {};
      for (const path of ['/assets/page-T3stPage.js', '/index.html', '/no/such/picture.png']) {
        const res = await fetch(path);
        out[path] = { status: res.status, headers: [...res.headers.entries()], size: (await res.text()).length };
      }
      const xhr = new XMLHttpRequest();
      xhr.open('GET', '/assets/page-T3stPage.js');
      await new Promise((resolve) => { xhr.onloadend = resolve; xhr.send(); });
      out.xhr = { type: xhr.getResponseHeader('Content-Type'), all: xhr.getAllResponseHeaders() };
      return out;
    )");
    EXPECT_EQ(r["/assets/page-T3stPage.js"]["status"], 200);
    EXPECT_EQ(r["/assets/page-T3stPage.js"]["headers"], Json::parse(R"([["content-type","text/javascript"]])"));
    EXPECT_EQ(r["/index.html"]["headers"], Json::parse(R"([["content-type","text/html"]])"));
    // A path that names no asset is answered with the document.
    EXPECT_EQ(r["/no/such/picture.png"]["headers"], Json::parse(R"([["content-type","text/html"]])"));
    EXPECT_EQ(r["/no/such/picture.png"]["size"], r["/index.html"]["size"]);
    EXPECT_EQ(r["xhr"]["type"], "text/javascript");
    EXPECT_EQ(r["xhr"]["all"], "content-type: text/javascript\r\n");
    // The page's module script, loaded in anonymous cross-origin mode as
    // the installer's page loads its own, ran.
    EXPECT_EQ(js(w, "return window.moduleRan"), true);
  });
}

TEST_F(ShellWindow, ChannelMessagesArriveInOrderBeforeTheAnswer) {
  with_app([](App&, Window& w) {
    Json r = js(w,
                "const r = await call('test_stream', { count: 3000, onProgress: { $channel: 7 } });"
                "const got = window.received[7] || [];"
                "return { r, n: got.length, inOrder: got.every((m, i) => m === i), batches: window.batches }");
    EXPECT_EQ(r["r"], Json({{"ok", true}, {"value", "done"}}));
    EXPECT_EQ(r["n"], 3000);
    EXPECT_EQ(r["inOrder"], true);
    EXPECT_LT(r["batches"].get<int>(), 3000);  // batched per turn of the loop
  });
}

// While a channel streams, each batch waits a pause after the page has read
// one; an answer ends that pause at once. The pause is lengthened here far
// beyond how long an answer takes even on a loaded machine, so an answer that
// waited for it would show.
TEST_F(ShellWindow, AnAnswerDoesNotWaitBehindAStreamingChannel) {
  const guint usual = Window::Ipc::batch_pause;
  Window::Ipc::batch_pause = 60000;
  with_app([](App&, Window& w) {
    Json r = js(w, R"(
      const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
      const within = (p, ms) => Promise.race([p, sleep(ms).then(() => 'no answer')]);
      const flow = call('test_flow', { onProgress: { $channel: 11 } });
      const got = () => (window.received[11] || []).length;
      while (got() === 0) await sleep(5);
      // Messages keep coming behind the first batch: the next one pauses.
      await sleep(200);
      const seenBefore = got();
      const answers = [];
      for (let i = 0; i < 2; i++) answers.push(await within(call("test_record", {}), 10000));
      const seenAfter = got();
      const stopped = await within(call("test_flow_stop", {}), 10000);
      const flowed = await within(flow, 10000);
      const all = window.received[11] || [];
      return { answers, stopped, flowed, seenBefore, seenAfter, n: all.length,
               inOrder: all.every((m, i) => m === i) };
    )");
    const auto answered = [](const Json& a) { return a.is_object() && a["ok"] == true; };
    for (const Json& a : r["answers"]) EXPECT_TRUE(answered(a)) << r.dump();
    EXPECT_TRUE(answered(r["stopped"])) << r.dump();
    ASSERT_TRUE(answered(r["flowed"])) << r.dump();
    // Every message sent arrived, in order, before the stream's answer; and
    // the messages queued before each answer were delivered ahead of it.
    EXPECT_EQ(r["n"], r["flowed"]["value"]);
    EXPECT_EQ(r["inOrder"], true);
    EXPECT_GT(r["seenAfter"].get<int>(), r["seenBefore"].get<int>()) << r.dump();
  });
  Window::Ipc::batch_pause = usual;
}

TEST_F(ShellWindow, CloseRequestRefusedByAListenerThenLetThrough) {
  bool destroyed = false;
  Outcome o = with_app([&](App& app, Window& w) {
    Json id = js(w,
                 "window.closeEvents = 0;"
                 "window.handlers[11] = (m) => { window.closeEvents += 1; window.lastClose = m; };"
                 "return await call('plugin:event|listen', { event: 'corlumo://close-requested',"
                 " target: { kind: 'Window', label: 'main' }, handler: { $channel: 11 } })");
    ASSERT_EQ(id["ok"], true);
    ASSERT_TRUE(id["value"].is_number());

    // The page's own close: the event reaches the listener, which refuses.
    EXPECT_EQ(js(w, "return await call('plugin:window|close', {})"), Json({{"ok", true}, {"value", nullptr}}));
    EXPECT_TRUE(spin_until([&] { return js(w, "return window.closeEvents")  == 1; }));
    Json last = js(w, "return window.lastClose");
    EXPECT_EQ(last["event"], "corlumo://close-requested");
    EXPECT_EQ(last["id"], id["value"]);
    EXPECT_NE(app.get_window("main"), nullptr);

    // The system's own close control does nothing.
    gtk_window_close(w.gtk_window());
    spin_for(200);
    EXPECT_NE(app.get_window("main"), nullptr);

    // A close request of the back end: this time the page lets it through
    // and destroys the window.
    js(w, "window.handlers[11] = () => { call('plugin:window|destroy', {}); }; return null");
    w.request_close();
    EXPECT_TRUE(spin_until([&] { return app.get_window("main") == nullptr; }));
    destroyed = app.get_window("main") == nullptr;
  });
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(o.exit_code, 0);
}

TEST_F(ShellWindow, CloseRequestWithoutAListenerDestroysTheWindow) {
  bool destroyed = false;
  bool exit_prevented_once = false;
  with_app([&](App& app, Window& w) {
    // A listener of the page that was unlistened no longer holds the window.
    Json id = js(w,
                 "return (await call('plugin:event|listen', { event: 'corlumo://close-requested',"
                 " target: { kind: 'Any' }, handler: { $channel: 12 } })).value");
    js(w, "return await call('plugin:event|unlisten', { event: 'corlumo://close-requested', eventId: " +
              id.dump() + " })");
    w.request_close();
    EXPECT_TRUE(spin_until([&] { return app.get_window("main") == nullptr; }));
    destroyed = app.get_window("main") == nullptr;
    (void)exit_prevented_once;
  });
  EXPECT_TRUE(destroyed);
}

// Presses `keys` (xdotool's names, e.g. "ctrl+q") on the display's keyboard
// through the X server, for whichever window has the input focus.
bool press_keys(const std::string& keys) {
  const gchar* argv[] = {"xdotool", "key", keys.c_str(), nullptr};
  gint status = 0;
  GError* error = nullptr;
  bool ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                          nullptr, nullptr, &status, &error);
  if (error) {
    ADD_FAILURE() << "xdotool: " << error->message;
    g_error_free(error);
  }
  return ran && g_spawn_check_wait_status(status, nullptr);
}

// The visible message dialog of the shell, or null.
GtkWindow* shown_message_dialog() {
  GtkWindow* found = nullptr;
  GListModel* tops = gtk_window_get_toplevels();
  for (guint i = 0; i < g_list_model_get_n_items(tops) && !found; ++i) {
    auto* win = GTK_WINDOW(g_list_model_get_item(tops, i));
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (GTK_IS_MESSAGE_DIALOG(win) && gtk_widget_get_visible(GTK_WIDGET(win))) found = win;
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(win);
  }
  return found;
}

// Ctrl+Q pressed on the keyboard while the window "main" (or, with
// `in_dialog`, a message dialog of its page) has the focus, and the page
// refuses every close request.
void quit_with_the_keyboard(bool in_dialog) {
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) GTEST_SKIP() << "keys are pressed through X11";
  gchar* xdotool = g_find_program_in_path("xdotool");
  g_free(xdotool);
  if (!xdotool) GTEST_SKIP() << "xdotool is not installed (scripts/setup installs it)";

  Builder builder;
  builder.plugin(make_dialog_plugin());
  builder.invoke_handler(test_handler);
  BuildResult built = builder.build(test_page_context());
  ASSERT_TRUE(built.app) << built.error;
  App& app = *built.app;

  struct Seen {
    int exit_requests = 0;
    bool exit_event = false;
    std::vector<std::string> window_events;
    bool played = false;
    bool guard_fired = false;
    guint guard = 0;
    Window* main = nullptr;
  } seen;
  std::pair<App*, Seen*> guard_data{&app, &seen};
  int code = app.run([&](App& a, const RunEvent& e) {
    if (e.kind == RunEventKind::ExitRequested) seen.exit_requests += 1;
    if (e.kind == RunEventKind::Exit) seen.exit_event = true;
    if (e.kind == RunEventKind::WindowEvent) seen.window_events.push_back(e.window_event);
    if (e.kind != RunEventKind::Ready || seen.played) return;
    seen.played = true;
    // Should the keys not end it, the loop ends with 99.
    seen.guard = g_timeout_add_seconds(60, [](gpointer p) -> gboolean {
      auto* s = static_cast<std::pair<App*, Seen*>*>(p);
      s->second->guard_fired = true;
      s->first->request_exit(99);
      return G_SOURCE_REMOVE;
    }, &guard_data);
    Window* w = seen.main = a.get_window("main");
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(spin_until([&] { return loaded(*w); }));

    // The page logs its keys and refuses every close request.
    Json id = js(*w,
                 "window.closeEvents = 0; window.keys = [];"
                 "addEventListener('keydown', (e) => window.keys.push((e.ctrlKey ? 'ctrl+' : '') + e.key), true);"
                 "window.handlers[11] = () => { window.closeEvents += 1; };"
                 "return await call('plugin:event|listen', { event: 'corlumo://close-requested',"
                 " target: { kind: 'Window', label: 'main' }, handler: { $channel: 11 } })");
    ASSERT_EQ(id["ok"], true);
    w->request_close();
    ASSERT_TRUE(spin_until([&] { return js(*w, "return window.closeEvents") == 1; }));
    ASSERT_EQ(a.get_window("main"), w);

    // The window has the focus and an ordinary key reaches the page.
    w->set_focus();
    ASSERT_TRUE(spin_until([&] { return w->is_focused(); }));
    ASSERT_TRUE(press_keys("a"));
    ASSERT_TRUE(spin_until([&] { return js(*w, "return window.keys.includes('a')") == true; }))
        << js(*w, "return window.keys").dump();

    if (in_dialog) {
      js(*w,
         "window.dialogAnswer = 'pending';"
         "call('plugin:dialog|message', { message: 'Still installing' }).then((r) => { window.dialogAnswer = r; });"
         "return null");
      GtkWindow* dialog = nullptr;
      ASSERT_TRUE(spin_until([&] { return (dialog = shown_message_dialog()) != nullptr; }));
      gtk_window_present(dialog);
      ASSERT_TRUE(spin_until([&] { return gtk_window_is_active(dialog); }));
    }
    EXPECT_TRUE(press_keys("ctrl+q"));
  });
  if (!seen.guard_fired && seen.guard) g_source_remove(seen.guard);
  ASSERT_TRUE(seen.played);
  EXPECT_FALSE(seen.guard_fired) << "Ctrl+Q did not end the loop";
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(seen.exit_event);
  // Not an exit request, and no window was asked to close or went away.
  EXPECT_EQ(seen.exit_requests, 0);
  EXPECT_EQ(seen.window_events, std::vector<std::string>{});
  ASSERT_NE(seen.main, nullptr);
  EXPECT_EQ(app.get_window("main"), seen.main);

  // The page heard of neither the key nor a close request.
  Window& w = *seen.main;
  EXPECT_EQ(js(w, "return window.closeEvents"), 1);
  Json keys = js(w, "return window.keys");
  for (const auto& k : keys) EXPECT_NE(k.get<std::string>().back(), 'q') << keys.dump();
  if (in_dialog) {
    // The dialog was left as it was, unanswered.
    EXPECT_EQ(js(w, "return window.dialogAnswer"), "pending");
    GtkWindow* dialog = shown_message_dialog();
    EXPECT_NE(dialog, nullptr);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (dialog) gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
}

TEST_F(ShellWindow, CtrlQInTheWindowEndsTheLoopAtOnceWithoutAskingThePage) { quit_with_the_keyboard(false); }

TEST_F(ShellWindow, CtrlQInAMessageDialogEndsTheLoopAtOnce) { quit_with_the_keyboard(true); }

TEST_F(ShellWindow, ClipboardShellOpenAndSystemInformation) {
  // A stand-in browser opener that records its arguments.
  const auto bin = g_home / "bin";
  std::filesystem::create_directories(bin);
  const auto record = g_home / "opened.txt";
  {
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << record.string() << "'\n";
  }
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  const std::string old_path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
  setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);

  with_app([&](App& app, Window& w) {
    EXPECT_EQ(js(w, "return await call('plugin:clipboard-manager|write_text', { text: 'copied text' })"),
              Json({{"ok", true}, {"value", nullptr}}));
    struct Read {
      bool done = false;
      std::string text;
    } read;
    gdk_clipboard_read_text_async(
        gdk_display_get_clipboard(gdk_display_get_default()), nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* r = static_cast<Read*>(data);
          char* text = gdk_clipboard_read_text_finish(GDK_CLIPBOARD(source), result, nullptr);
          r->text = text ? text : "";
          g_free(text);
          r->done = true;
        },
        &read);
    EXPECT_TRUE(spin_until([&] { return read.done; }));
    EXPECT_EQ(read.text, "copied text");

    EXPECT_EQ(js(w, "return await call('plugin:shell|open', { path: 'https://www.corlumo.example/thanks?a=1&b=2', with: null })"),
              Json({{"ok", true}, {"value", nullptr}}));
    for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "-n https://x.example/", "https://a\nb",
                                "tel:", "https://"}) {
      Json r = js(w, std::string("return await call('plugin:shell|open', { path: ") + Json(refused).dump() + " })");
      EXPECT_EQ(r["ok"], false) << refused;
    }
    // An address with a NUL byte would reach the opener cut short.
    EXPECT_EQ(js(w, "return await call('plugin:shell|open', { path: 'https://www.corlumo.example/\\u0000.evil.example' })"),
              Json({{"ok", false}, {"error", "invalid args `path` for command `open`: the address holds a NUL byte"}}));
    // A very long address is checked without running out of stack; this
    // one is longer than a program argument may be, so it is not opened.
    Json long_address = js(w, "return await call('plugin:shell|open', { path: 'https://a' + 'b'.repeat(300000) })");
    EXPECT_EQ(long_address["ok"], false);
    EXPECT_EQ(long_address["error"].get<std::string>().rfind("failed to open https://ab", 0), 0u);
    // The stand-in writes its line some time after the answer.
    std::string opened;
    EXPECT_TRUE(spin_until([&] {
      std::ifstream in(record);
      opened.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      return opened.ends_with("\n");
    }));
    EXPECT_EQ(opened, "https://www.corlumo.example/thanks?a=1&b=2\n");

    Json host = js(w, "return await call('plugin:system-info|hostname', {})");
    EXPECT_EQ(host["ok"], true);
    Json all = js(w, "return await call('plugin:system-info|all_sys_info', {})");
    EXPECT_TRUE(all["value"].contains("disks"));
    EXPECT_TRUE(all["value"].contains("os_version"));

    // The plugin's answers are written as the command handler writes them:
    // floats in their shortest text, so writing the parsed answer again
    // gives the same text.
    for (const char* command : {"all_sys_info", "cpus", "cpu_info", "components", "memory_info"}) {
      struct Answer {
        std::atomic<bool> done{false};
        bool ok = false;
        std::string text;
      } answer;
      auto reply = std::make_shared<Reply>([&answer](bool ok, std::string text) {
        answer.ok = ok;
        answer.text = std::move(text);
        answer.done = true;
      });
      PluginCall call{app, w, "system-info", command, Json::object(), reply, nullptr, {}};
      ASSERT_TRUE(app.plugin("system-info")->handle(call)) << command;
      ASSERT_TRUE(spin_until([&] { return answer.done.load(); })) << command;
      ASSERT_TRUE(answer.ok) << command << ": " << answer.text;
      OrderedJson parsed = OrderedJson::parse(answer.text, nullptr, false);
      ASSERT_FALSE(parsed.is_discarded()) << answer.text;
      EXPECT_EQ(to_json_text(parsed).value(), answer.text) << command;
      if (std::string(command) == "cpus") {
        // Processor usages are floats of the report.
        ASSERT_TRUE(parsed.is_array());
        for (const auto& cpu : parsed) EXPECT_TRUE(cpu["cpu_usage"].is_number_float()) << cpu.dump();
      }
    }
  });
  setenv("PATH", old_path.c_str(), 1);
}

// Answers the first message dialog shown by the shell with `response`.
bool answer_dialog(int response) {
  bool answered = false;
  spin_until([&] {
    GListModel* tops = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(tops) && !answered; ++i) {
      auto* win = GTK_WINDOW(g_list_model_get_item(tops, i));
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      if (GTK_IS_MESSAGE_DIALOG(win) && gtk_widget_get_visible(GTK_WIDGET(win))) {
        gtk_dialog_response(GTK_DIALOG(win), response);
        answered = true;
      }
      G_GNUC_END_IGNORE_DEPRECATIONS
      g_object_unref(win);
    }
    return answered;
  });
  return answered;
}

TEST_F(ShellWindow, MessageDialogsAnswerTheButtonPressed) {
  with_app([](App&, Window& w) {
    struct Case {
      const char* command;
      int response;
      Json value;
    };
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const Case cases[] = {{"ask", GTK_RESPONSE_YES, true},
                          {"ask", GTK_RESPONSE_NO, false},
                          {"confirm", GTK_RESPONSE_OK, true},
                          {"confirm", GTK_RESPONSE_DELETE_EVENT, false},
                          {"message", GTK_RESPONSE_OK, nullptr}};
    G_GNUC_END_IGNORE_DEPRECATIONS
    for (const auto& c : cases) {
      js(w, std::string("window.dialogAnswer = undefined; call('plugin:dialog|") + c.command +
                "', { message: 'Quit the installation?', title: 'Installer', kind: 'warning' })"
                ".then((a) => { window.dialogAnswer = a; }); return null");
      EXPECT_TRUE(answer_dialog(c.response)) << c.command;
      Json answer;
      EXPECT_TRUE(spin_until([&] {
        answer = js(w, "return window.dialogAnswer === undefined ? 'pending' : window.dialogAnswer");
        return answer != "pending";
      }));
      EXPECT_EQ(answer, Json({{"ok", true}, {"value", c.value}})) << c.command;
    }
  });
}

TEST_F(ShellWindow, WebStorageIsKeptBetweenRuns) {
  with_app([](App&, Window& w) {
    EXPECT_EQ(js(w, "localStorage.setItem('lang', 'de'); return localStorage.getItem('lang')"), "de");
  });
  with_app([](App&, Window& w) { EXPECT_EQ(js(w, "return localStorage.getItem('lang')"), "de"); });
}

// The web processes below this process (the sandbox puts a launcher or
// two in between).
std::vector<int> web_processes() {
  std::vector<int> out;
  auto parent_of = [](int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    char state = 0;
    int ppid = 0;
    std::istringstream(line.substr(close + 1)) >> state >> ppid;
    return ppid;
  };
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string command;
    std::getline(comm, command);
    if (command != "WebKitWebProces") continue;  // the name, cut to 15 characters
    int pid = std::stoi(name);
    for (int p = parent_of(pid); p > 1; p = parent_of(p)) {
      if (p == getpid()) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

TEST_F(ShellWindow, ThePagesWebProcessPaintsWithoutGlPaintingThreads) {
  with_app([](App&, Window& w) {
    EXPECT_EQ(js(w, "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
                    " return true"), true);
    std::vector<int> pids = web_processes();
    ASSERT_FALSE(pids.empty());
    for (int pid : pids) {
      std::ifstream environ("/proc/" + std::to_string(pid) + "/environ");
      std::string all((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
      EXPECT_NE(all.find(std::string("WEBKIT_SKIA_GPU_PAINTING_THREADS=0") + '\0'), std::string::npos)
          << "web process " << pid;
      std::vector<std::string> threads;
      for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string thread;
        std::getline(comm, thread);
        threads.push_back(thread);
      }
      EXPECT_EQ(std::count(threads.begin(), threads.end(), "SkiaGPUWorker"), 0) << "web process " << pid;
    }
  });
}

// Shows `html` in the window as if it came from `base_uri`, a page of
// another origin that the shell itself would never navigate to: the shell's
// navigation policy is held for this one load, until the view shows it.
void load_foreign_html(Window& w, const std::string& html, const std::string& base_uri) {
  const guint policy = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
  const auto held = static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA);
  ASSERT_EQ(g_signal_handlers_block_matched(w.web_view(), held, policy, 0, nullptr, nullptr, &w), 1u);
  webkit_web_view_load_html(w.web_view(), html.c_str(), base_uri.c_str());
  const bool shown = spin_until([&] {
    const char* uri = webkit_web_view_get_uri(w.web_view());
    return loaded(w) && uri && std::string(uri) == base_uri;
  });
  g_signal_handlers_unblock_matched(w.web_view(), held, policy, 0, nullptr, nullptr, &w);
  ASSERT_TRUE(shown) << base_uri;
}

TEST_F(ShellWindow, PagesOfAnotherOriginGetNoIpcAndTheViewStaysOnItsScheme) {
  with_app([](App&, Window& w) {
    // A link to another address is not followed.
    js(w, "location.href = 'http://127.0.0.1:9/elsewhere'; return null");
    spin_for(300);
    EXPECT_STREQ(webkit_web_view_get_uri(w.web_view()), "corlumo://localhost/index.html");

    load_foreign_html(w, "<html><body>foreign</body></html>", "http://127.0.0.1:9/");
    Json r = js(w,
                "const t = await window.webkit.messageHandlers.corlumo.postMessage("
                "JSON.stringify({ cmd: 'get_env', args: { name: 'HOME' } }));"
                "return JSON.parse(t)");
    EXPECT_EQ(r, Json({{"ok", false}, {"error", "IPC is only available to the application's own pages"}}));
  });
}

TEST_F(ShellWindow, OnlyTheTopFrameOfTheOwnOriginCallsTheShell) {
  with_app([](App&, Window& w) {
    const Json refused = {{"ok", false}, {"error", "IPC is only available to the application's own pages"}};
    const int before = g_recorded;
    // The top frame holds the launch key, which scripts cannot change or list.
    Json key = js(w, "return window.__corlumoIpcKey");
    ASSERT_TRUE(key.is_string());
    EXPECT_EQ(key.get<std::string>().size(), 32u);
    EXPECT_EQ(js(w, "window.__corlumoIpcKey = 'x'; return [window.__corlumoIpcKey === " + key.dump() +
                        ", Object.keys(window).includes('__corlumoIpcKey')]"),
              Json({true, false}));
    // A call without the key or with another one does not run.
    const std::string post = "return JSON.parse(await window.webkit.messageHandlers.corlumo.postMessage(";
    EXPECT_EQ(js(w, post + "JSON.stringify({ cmd: 'test_record' })))"), refused);
    EXPECT_EQ(js(w, post + "JSON.stringify({ cmd: 'test_record', key: '0'.repeat(32) })))"), refused);

    // Frames inside the page: a sandboxed one (origin "null") and one of the
    // page's own origin. Neither receives the key, and their calls, even
    // with a key guessed from the parent, do not run.
    Json frames = js(w, R"(
      const report = (frame) => new Promise((resolve) => {
        addEventListener('message', function on(e) {
          if (e.source !== frame.contentWindow) return;
          removeEventListener('message', on);
          resolve(e.data);
        });
      });
      const sandboxed = document.createElement('iframe');
      sandboxed.sandbox = 'allow-scripts';
      sandboxed.srcdoc = `<script>
        (async () => {
          let key = 'none';
          try { key = parent.__corlumoIpcKey; } catch (e) { key = 'denied'; }
          const post = (m) => window.webkit.messageHandlers.corlumo.postMessage(JSON.stringify(m)).then(JSON.parse);
          parent.postMessage({ own: typeof window.__corlumoIpcKey, key,
            env: await post({ cmd: 'get_env', args: { name: 'HOME' }, key }),
            record: await post({ cmd: 'test_record', key }) }, '*');
        })();
      <\/script>`;
      const sandboxedReport = report(sandboxed);
      document.body.appendChild(sandboxed);
      const same = document.createElement('iframe');
      const loaded = new Promise((resolve) => { same.onload = resolve; });
      same.src = '/index.html';
      document.body.appendChild(same);
      await loaded;
      const inner = same.contentWindow;
      return { sandboxed: await sandboxedReport, same: { own: typeof inner.__corlumoIpcKey,
               record: await inner.call('test_record', {}) } };
    )");
    EXPECT_EQ(frames["sandboxed"]["own"], "undefined");
    EXPECT_EQ(frames["sandboxed"]["key"], "denied");
    EXPECT_EQ(frames["sandboxed"]["env"], refused);
    EXPECT_EQ(frames["sandboxed"]["record"], refused);
    EXPECT_EQ(frames["same"]["own"], "undefined");
    EXPECT_EQ(frames["same"]["record"], refused);
    EXPECT_EQ(g_recorded, before);

    // Other origins of the application's scheme (another host, the own host
    // on another port) get no key, and even the top frame's key does not
    // make their calls run.
    for (const std::string other : {"corlumo://127.0.0.9/", "corlumo://localhost:19999/"}) {
      load_foreign_html(w, "<html><body>other origin</body></html>", other);
      EXPECT_EQ(js(w, "return typeof window.__corlumoIpcKey"), "undefined") << other;
      EXPECT_EQ(js(w, post + "JSON.stringify({ cmd: 'test_record', key: " + key.dump() + " })))"), refused)
          << other;
    }
    EXPECT_EQ(g_recorded, before);

    // Back on the application's page, the same key works again.
    webkit_web_view_load_uri(w.web_view(), "corlumo://localhost/index.html");
    ASSERT_TRUE(spin_until([&] {
      const char* uri = webkit_web_view_get_uri(w.web_view());
      return loaded(w) && uri && std::string(uri) == "corlumo://localhost/index.html";
    }));
    EXPECT_EQ(js(w, "return window.__corlumoIpcKey"), key);
    EXPECT_EQ(js(w, "return await call('test_record', {})"), Json({{"ok", true}, {"value", before + 1}}));
  });
}

TEST_F(ShellWindow, MessagesWithoutTheLaunchKeyAreRefusedBeforeTheirTextIsParsed) {
  with_app([](App&, Window& w) {
    const Json refused = {{"ok", false}, {"error", "IPC is only available to the application's own pages"}};
    const int before = g_recorded;
    // Texts that the parser refuses each with its own reason, and calls
    // that would run: without the key, from the top frame or from a
    // sandboxed frame inside it, every one gets the same refusal.
    const std::string texts = R"([
      '{oops',
      '['.repeat(100000),
      '{"cmd":"get_env","args":{"name":1e999}}',
      JSON.stringify({ cmd: 'get_env', args: { name: 'HOME' + String.fromCharCode(0xd800) } }),
      JSON.stringify({ cmd: 'test_record', args: {} }),
    ])";
    const std::string post_all =
        "const post = (m) => window.webkit.messageHandlers.corlumo.postMessage(m).then(JSON.parse);"
        "const answers = []; for (const t of " + texts + ") answers.push(await post(t));";
    Json top = js(w, post_all + "return answers;");
    Json inner = js(w, R"(
      const frame = document.createElement('iframe');
      frame.sandbox = 'allow-scripts';
      frame.srcdoc = `<script>(async () => {)" + post_all + R"( parent.postMessage(answers, '*'); })();<\/script>`;
      const answers = new Promise((resolve) => {
        addEventListener('message', function on(e) {
          if (e.source !== frame.contentWindow) return;
          removeEventListener('message', on);
          resolve(e.data);
        });
      });
      document.body.appendChild(frame);
      return await answers;
    )");
    ASSERT_EQ(top.size(), 5u) << top.dump();
    ASSERT_EQ(inner.size(), 5u) << inner.dump();
    for (std::size_t i = 0; i < top.size(); ++i) {
      EXPECT_EQ(top[i], refused) << "top frame, text " << i;
      EXPECT_EQ(inner[i], refused) << "inner frame, text " << i;
    }
    // The key elsewhere than in the call's "key" is no key either.
    EXPECT_EQ(js(w, "return JSON.parse(await window.webkit.messageHandlers.corlumo.postMessage("
                    "JSON.stringify({ cmd: 'test_record', args: { key: window.__corlumoIpcKey } })))"),
              refused);
    EXPECT_EQ(g_recorded, before);
    // Written with blanks around its colon, the key is the key.
    EXPECT_EQ(js(w, "return JSON.parse(await window.webkit.messageHandlers.corlumo.postMessage("
                    "'{\"cmd\":\"test_record\", \"key\" :\\n \"' + window.__corlumoIpcKey + '\"}'))"),
              Json({{"ok", true}, {"value", before + 1}}));
  });
}

TEST_F(ShellWindow, AWindowWithAnotherLabelGetsNoPluginCommands) {
  with_app(
      [](App&, Window& w) {
        EXPECT_EQ(js(w, "return await call('plugin:app|version', {})"),
                  Json({{"ok", false}, {"error", "Command plugin:app|version not allowed by ACL"}}));
        EXPECT_EQ(js(w, "return await call('plugin:window|close', {})"),
                  Json({{"ok", false}, {"error", "Command plugin:window|close not allowed by ACL"}}));
        EXPECT_EQ(js(w, "return await call('get_env', { name: 'HOME' })"),
                  Json({{"ok", true}, {"value", g_home.string()}}));
      },
      [](ApplicationManifest& m) { m.windows[0].label = "other"; });
}

#ifdef SHELL_TEST_LOOPBACK
// The connection that a client made to `listener`, accepted; -1 while none.
int accept_now(int listener) {
  pollfd p{listener, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 ? ::accept(listener, nullptr, nullptr) : -1;
}

// Whether the client has closed `conn` (what it sent is read and dropped).
bool closed_by_peer(int conn) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(conn, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }
}

TEST_F(ShellWindow, FetchCancelStopsARequestThatNeverGetsAnAnswer) {
  // A server that takes the connection and never answers.
  testsupport::SilentListener server;
  with_app([&](App&, Window& w) {
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/latest-mac.yml";
    const std::string fetch = "(await call('plugin:http|fetch', { clientConfig: { method: 'GET', url: '" + url +
                              "', headers: [], data: null, proxy: null } })).value";
    for (const char* waiting : {"fetch_send", "fetch_read_body"}) {
      SCOPED_TRACE(waiting);
      Json rid = js(w, "window.settled = null; const rid = " + fetch + "; call('plugin:http|" + waiting +
                           "', { rid }).then((r) => { window.settled = r; }); return rid");
      ASSERT_TRUE(rid.is_number());
      int conn = -1;
      ASSERT_TRUE(spin_until([&] { return (conn = accept_now(server.fd())) >= 0; }));
      EXPECT_EQ(js(w, "return window.settled"), nullptr);

      EXPECT_EQ(js(w, "return await call('plugin:http|fetch_cancel', { rid: " + rid.dump() + " })"),
                Json({{"ok", true}, {"value", nullptr}}));
      // The waiting call is refused at once, the client gives up its
      // connection and the request is forgotten.
      Json settled;
      EXPECT_TRUE(spin_until([&] { return !(settled = js(w, "return window.settled")).is_null(); }, 10000));
      EXPECT_EQ(settled, Json({{"ok", false}, {"error", "Request cancelled"}}));
      EXPECT_TRUE(spin_until([&] { return closed_by_peer(conn); }, 10000));
      ::close(conn);
      EXPECT_EQ(js(w, "return await call('plugin:http|fetch_send', { rid: " + rid.dump() + " })"),
                Json({{"ok", false}, {"error", "invalid request id"}}));
    }
  });
}
#endif

#ifdef SHELL_TEST_HTTP
TEST_F(ShellWindow, HttpRequestsOfThePage) {
  httplib::Server server;
  server.Get("/latest-mac.yml", [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Seen-Agent", req.get_header_value("User-Agent"));
    res.set_content("version: 1.2.3\n", "text/yaml");
  });
  server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 201;
    res.set_content(req.body, "text/plain");
  });
  server.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    res.set_content("late", "text/plain");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread t([&] { server.listen_after_bind(); });
  with_app([&](App&, Window& w) {
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    const std::string fetch_fn =
        "async function fetchIt(clientConfig) {"
        "  const rid = await call('plugin:http|fetch', { clientConfig });"
        "  if (!rid.ok) return rid;"
        "  const head = await call('plugin:http|fetch_send', { rid: rid.value });"
        "  if (!head.ok) return head;"
        "  const body = await call('plugin:http|fetch_read_body', { rid: rid.value });"
        "  return { head: head.value, body: body.ok ? atob(body.value.base64) : body };"
        "}";
    Json get = js(w, fetch_fn + "return await fetchIt({ method: 'GET', url: '" + base +
                         "/latest-mac.yml', headers: [['User-Agent', 'corlumo-test']], data: null, proxy: null })");
    EXPECT_EQ(get["head"]["status"], 200);
    EXPECT_EQ(get["body"], "version: 1.2.3\n");
    bool saw_agent = false;
    for (const auto& h : get["head"]["headers"]) {
      if (h[0].get<std::string>() == "x-seen-agent" || h[0].get<std::string>() == "X-Seen-Agent") {
        saw_agent = h[1] == "corlumo-test";
      }
    }
    EXPECT_TRUE(saw_agent);

    Json post = js(w, fetch_fn + "return await fetchIt({ method: 'POST', url: '" + base +
                          "/echo', headers: [], data: 'a=1&b=2', proxy: null })");
    EXPECT_EQ(post["head"]["status"], 201);
    EXPECT_EQ(post["body"], "a=1&b=2");

    // A proxy option whose no-proxy list names the host reaches it directly.
    Json direct = js(w, fetch_fn + "return await fetchIt({ method: 'GET', url: '" + base +
                            "/latest-mac.yml', headers: [], data: null,"
                            " proxy: { all: { url: 'http://127.0.0.1:1', noProxy: '127.0.0.1' } } })");
    EXPECT_EQ(direct["head"]["status"], 200);

    // A body given as bytes: whole numbers 0 to 255 only.
    Json bytes = js(w, fetch_fn + "return await fetchIt({ method: 'POST', url: '" + base +
                           "/echo', headers: [], data: [104, 105, 0, 255] })");
    EXPECT_EQ(bytes["body"], std::string("hi\0\xc3\xbf", 5)) << bytes.dump();
    for (const char* bad : {"256", "1e300", "1.5", "-1", "'a'", "null"}) {
      Json r = js(w, std::string("return await call('plugin:http|fetch', { clientConfig: { method: 'POST', url: '") +
                         base + "/echo', data: [104, " + bad + "] } })");
      EXPECT_EQ(r["ok"], false) << bad;
      EXPECT_EQ(r["error"].get<std::string>().rfind(
                    "invalid args `clientConfig` for command `fetch`: `data` must be text or a list of whole numbers "
                    "from 0 to 255, not ", 0),
                0u)
          << bad << ": " << r.dump();
    }

    // Request ids are not cut to 32 bits.
    Json rid = js(w, "return (await call('plugin:http|fetch', { clientConfig: { url: 'data:,x' } })).value");
    ASSERT_TRUE(rid.is_number_unsigned());
    EXPECT_EQ(js(w, "return await call('plugin:http|fetch_send', { rid: " + rid.dump() + " + 2 ** 32 })"),
              Json({{"ok", false}, {"error", "invalid request id"}}));
    EXPECT_EQ(js(w, "return (await call('plugin:http|fetch_send', { rid: " + rid.dump() + " })).value.status"), 200);

    // connectTimeout bounds the request; one too long for the clock is no
    // bound at all instead of one in the past.
    Json bounded = js(w, fetch_fn + "return await fetchIt({ url: '" + base + "/slow', connectTimeout: 200 })");
    EXPECT_EQ(bounded, Json({{"ok", false}, {"error", "error sending request for url (" + base + "/slow)"}}));
    for (const char* limit : {"2 ** 63", "2 ** 64 - 1", "2 ** 53"}) {
      Json r = js(w, fetch_fn + "return await fetchIt({ url: '" + base + "/slow', connectTimeout: " + limit + " })");
      EXPECT_EQ(r["body"], "late") << limit << ": " << r.dump();
    }

    // Other spellings of an http address pass the scope and reach the same
    // server, at the canonical address.
    for (const std::string& spelling : {"HTTP://127.0.0.1:" + std::to_string(port) + "/latest-mac.yml",
                                        "http:127.0.0.1:" + std::to_string(port) + "/latest-mac.yml",
                                        "Http://LOCALHOST.:" + std::to_string(port) + "/x/../latest-mac.yml"}) {
      Json r = js(w, fetch_fn + "return await fetchIt({ method: 'GET', url: " + Json(spelling).dump() + " })");
      EXPECT_EQ(r["head"]["status"], 200) << spelling << ": " << r.dump();
      EXPECT_EQ(r["body"], "version: 1.2.3\n") << spelling;
    }
    Json canonical = js(w, fetch_fn + "return await fetchIt({ method: 'GET', url: 'HTTP://127.0.0.1:" +
                               std::to_string(port) + "/latest-mac.yml' })");
    EXPECT_EQ(canonical["head"]["url"], base + "/latest-mac.yml");
    EXPECT_EQ(js(w, "return await call('plugin:http|fetch', { clientConfig: { method: 'GET', url: 'http://' } })"),
              Json({{"ok", false},
                    {"error", "invalid args `clientConfig` for command `fetch`: `url` is not a valid http or https "
                              "address: http://"}}));

    Json data = js(w, fetch_fn + "return await fetchIt({ method: 'GET', url: 'data:text/plain,hello%20there' })");
    EXPECT_EQ(data["body"], "hello there");

    EXPECT_EQ(js(w, "return await call('plugin:http|fetch', { clientConfig: { method: 'GET', url: 'file:///etc/passwd' } })"),
              Json({{"ok", false}, {"error", "scheme file not supported"}}));

    // The upload plugin's download into a file, with progress on a channel.
    const std::string target = (g_home / "latest.yml").string();
    Json dl = js(w, "const r = await call('plugin:upload|download', { url: '" + base +
                        "/latest-mac.yml', filePath: '" + target +
                        "', headers: {}, onProgress: { $channel: 31 } });"
                        "return { r, progress: window.received[31] || [] }");
    EXPECT_EQ(dl["r"], Json({{"ok", true}, {"value", nullptr}}));
    ASSERT_FALSE(dl["progress"].empty());
    EXPECT_EQ(dl["progress"][0]["total"], 15);
    std::ifstream in(target);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "version: 1.2.3\n");

    // A file path holding a NUL byte creates no file under the shorter name.
    const std::string cut = (g_home / "cut").string();
    Json nul = js(w, "return await call('plugin:upload|download', { url: '" + base +
                         "/latest-mac.yml', filePath: '" + cut + "\\u0000.yml', headers: {} })");
    EXPECT_EQ(nul, Json({{"ok", false},
                         {"error", "invalid args `filePath` for command `download`: the path holds a NUL byte"}}));
    EXPECT_FALSE(std::filesystem::exists(cut));

    // And the file sent back by an upload.
    Json up = js(w, "return await call('plugin:upload|upload', { url: '" + base + "/echo', filePath: '" + target +
                        "', headers: { 'Content-Type': 'text/yaml' } })");
    EXPECT_EQ(up, Json({{"ok", true}, {"value", "version: 1.2.3\n"}}));
  });
  server.stop();
  t.join();
}

TEST_F(ShellWindow, UploadSendsTheFileAsItIsRead) {
  // The server holds back after the first bytes of the body; meanwhile the
  // test rewrites the file's last MiB. A file read whole before sending
  // would arrive as it was; read while it goes out, it arrives rewritten.
  constexpr std::size_t kSize = 32u << 20, kTail = 1u << 20;
  const auto file = g_home / "upload.bin";
  {
    std::ofstream out(file, std::ios::binary);
    out << std::string(kSize, 'a');
  }
  std::atomic<bool> first_bytes{false}, rewritten{false};
  httplib::Server server;
  server.Post("/count", [&](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& read) {
    std::size_t total = 0, bs = 0;
    read([&](const char* data, std::size_t n) {
      if (!first_bytes.exchange(true)) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!rewritten && std::chrono::steady_clock::now() < end)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      total += n;
      bs += static_cast<std::size_t>(std::count(data, data + n, 'b'));
      return true;
    });
    res.set_content(std::to_string(total) + " " + std::to_string(bs), "text/plain");
  });
  server.Post("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", "/count");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread t([&] { server.listen_after_bind(); });
  with_app([&](App&, Window& w) {
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/count";
    js(w, "window.upload = null; call('plugin:upload|upload', { url: '" + url + "', filePath: '" + file.string() +
              "', headers: {}, onProgress: { $channel: 41 } }).then((r) => { window.upload = r; }); return null");
    ASSERT_TRUE(spin_until([&] { return first_bytes.load(); }, 60000));
    {
      std::fstream io(file, std::ios::binary | std::ios::in | std::ios::out);
      io.seekp(static_cast<std::streamoff>(kSize - kTail));
      io << std::string(kTail, 'b');
    }
    rewritten = true;
    Json up;
    ASSERT_TRUE(spin_until([&] { return !(up = js(w, "return window.upload")).is_null(); }, 60000));
    EXPECT_EQ(up, Json({{"ok", true}, {"value", std::to_string(kSize) + " " + std::to_string(kTail)}}));
    // Progress as the file goes out, adding up to its size.
    Json progress = js(w, "return window.received[41] || []");
    ASSERT_GT(progress.size(), 1u);
    std::uint64_t sum = 0;
    for (const auto& p : progress) {
      EXPECT_EQ(p["total"], kSize);
      sum += p["progress"].get<std::uint64_t>();
    }
    EXPECT_EQ(sum, kSize);

    // A redirect that keeps the body sends the file again from its start.
    const std::string moved = "http://127.0.0.1:" + std::to_string(port) + "/moved";
    Json again = js(w, "return await call('plugin:upload|upload', { url: '" + moved + "', filePath: '" +
                           file.string() + "', headers: {} })");
    EXPECT_EQ(again, Json({{"ok", true}, {"value", std::to_string(kSize) + " " + std::to_string(kTail)}}));
    // What is not a regular file is not sent.
    Json dir = js(w, "return await call('plugin:upload|upload', { url: '" + url + "', filePath: '" +
                         g_home.string() + "', headers: {} })");
    EXPECT_EQ(dir, Json({{"ok", false}, {"error", "cannot read " + g_home.string()}}));
  });
  server.stop();
  t.join();
  std::filesystem::remove(file);
}
#endif

}  // namespace
}  // namespace corlumo::shell

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The code under test sees a home of its own.
  char tmpl[] = "/tmp/corlumo-shell-test-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (!dir) return 1;
  corlumo::shell::g_home = dir;
  setenv("HOME", dir, 1);
  setenv("XDG_CACHE_HOME", (std::string(dir) + "/.cache").c_str(), 1);
  setenv("XDG_DATA_HOME", (std::string(dir) + "/.local/share").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (std::string(dir) + "/.config").c_str(), 1);
  setenv("TMPDIR", dir, 1);
  std::filesystem::create_directories(std::string(dir) + "/.cache");
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  unsetenv("https_proxy");
  unsetenv("HTTPS_PROXY");
  unsetenv("all_proxy");
  unsetenv("ALL_PROXY");
  corlumo::shell::g_have_display = (getenv("DISPLAY") || getenv("WAYLAND_DISPLAY")) && gtk_init_check();
  int rc = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return rc;
}
