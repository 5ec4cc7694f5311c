// The web-view desktop shell on GTK 4 + WebKitGTK 6.
//
//   shell::Builder builder;
//   builder.plugin(std::make_unique<SomePlugin>());   // in the wanted order
//   builder.invoke_handler(&corlumo::dispatch_command);
//   shell::BuildResult built = builder.build(std::move(manifest));
//   if (!built.app) fail(built.error);
//   int code = built.app->run([](shell::App& app, const shell::RunEvent& e) { ... });
//
// Threads: everything in this header is for the GTK main thread, except
// `App::run_on_main_thread`, which may be called from any thread, and the
// `Channel`s handed to commands (see commands/call.hpp).
//
// Windows: every window of the manifest whose `create` is true is created when
// `run` starts, then the run event `Ready` is reported. When the last window
// has been destroyed the shell reports `ExitRequested`; unless a callback
// prevents it, the loop ends (run event `Exit`) and `run` returns the code.
//
// Quit: Primary+Q (Ctrl+Q) in any window of the process calls
// `App::quit_now` on the running application: the loop ends at once with 0,
// without `ExitRequested` and without a close request to any page.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/call.hpp"
#include "shell/automation.hpp"
#include "shell/manifest.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace corlumo::shell {

class App;
class Window;
class Plugin;
struct WindowSignals;
class AdmittedCall;

// The event of a window's close request, emitted to the page.
inline constexpr std::string_view kCloseRequestedEvent = "corlumo://close-requested";

enum class RunEventKind {
  Ready,           // once, after the windows of the manifest were created
  ExitRequested,   // the loop is about to end; `prevent_exit` keeps it running
  Exit,            // the loop is ending
  WindowEvent,     // `window_label`, `window_event` ("CloseRequested", "Destroyed")
};

struct RunEvent {
  RunEventKind kind = RunEventKind::Ready;
  std::optional<int> exit_code;            // ExitRequested: the code asked for, if any
  std::function<void()> prevent_exit;      // ExitRequested only
  std::string window_label;                // WindowEvent only
  std::string window_event;                // WindowEvent only
};

using RunEventCallback = std::function<void(App&, const RunEvent&)>;

// The handler of commands without the "plugin:" prefix; false when the name
// is none of its commands (the shell then answers "Command <name> not found").
using CommandHandler = std::function<bool(Call)>;

// One plugin command call, after the grant check.
struct PluginCall {
  App& app;
  Window& window;
  std::string plugin;
  std::string command;          // the part after "|"
  Json args;                    // always an object
  ReplyPtr reply;
  AppHandlePtr handle;          // channels of the calling page
  std::vector<const UrlScope*> scopes;  // the scopes of the grants that matched
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  // The name in "plugin:<name>|<command>"; empty for plugins without commands.
  virtual std::string name() const = 0;
  // Called once while the application is built, before any window exists.
  virtual void setup(App&) {}
  // A script run at the start of every page load, before the page's own.
  virtual std::optional<std::string> init_script() const { return std::nullopt; }
  // Answers one call through `call.reply`, at once or later; false when the
  // plugin has no command of that name.
  virtual bool handle(PluginCall& call) { (void)call; return false; }
};

struct BuildResult {
  std::unique_ptr<App> app;  // null on failure
  std::string error;
};

class Builder {
 public:
  Builder();
  ~Builder();
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  Builder& invoke_handler(CommandHandler handler);
  // WebKit automation (shell/automation.hpp); only the test build sets one.
  Builder& automation(std::unique_ptr<Automation> automation);
  // Fails when the display cannot be opened.
  BuildResult build(ApplicationManifest manifest);

 private:
  std::vector<std::unique_ptr<Plugin>> plugins_;
  CommandHandler handler_;
  std::unique_ptr<Automation> automation_;
};

// A listener of an event registered by a page.
struct EventTarget {
  enum class Kind { Any, Window };
  Kind kind = Kind::Any;
  std::string label;
};

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Runs the event loop until the exit; returns the exit code.
  int run(RunEventCallback callback);

  const ApplicationManifest& manifest() const { return manifest_; }

  // The window with this label, or null.
  Window* get_window(std::string_view label);
  std::vector<Window*> windows();

  // Runs `fn` on the main thread during a later turn of the loop, unless the
  // App has been destroyed by then. Any thread.
  void run_on_main_thread(std::function<void()> fn);

  // Asks the application to exit: reports ExitRequested with `code`; unless
  // prevented, the loop ends with that code.
  void request_exit(std::optional<int> code = std::nullopt);

  // Ends the event loop at once with exit code 0: no ExitRequested is
  // reported and no window's close request reaches its page; the windows are
  // left as they are. What Primary+Q does in every window.
  void quit_now();

  // Events between pages and the shell.
  std::uint32_t listen(std::string event, EventTarget target, Window& owner, std::uint32_t channel_id);
  void unlisten(std::string_view event, std::uint32_t id);
  bool has_listener(std::string_view event, std::string_view window_label) const;
  // Delivers to the listeners whose target matches `window_label` (or all
  // listeners when it is nullopt).
  void emit(std::string_view event, const Json& payload,
            std::optional<std::string> window_label = std::nullopt);

  // The plugin with this name, or null.
  Plugin* plugin(std::string_view name);

  // The user's folders, as the path plugin and the web view see them.
  std::optional<std::filesystem::path> app_cache_dir() const;
  std::optional<std::filesystem::path> app_data_dir() const;

 private:
  friend class Builder;
  friend class Window;
  friend struct WindowSignals;
  App(ApplicationManifest manifest, std::vector<std::unique_ptr<Plugin>> plugins,
      CommandHandler handler);
  void create_windows();
  void window_destroyed(Window* window);
  void report(const RunEvent& event);
  // Carries out or refuses a page's call once its window has admitted it
  // (admit_ipc_message in shell/ipc_bridge.hpp).
  void handle_ipc(Window& window, AdmittedCall call, ReplyPtr reply);

  ApplicationManifest manifest_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  CommandHandler handler_;
  std::unique_ptr<Automation> automation_;  // null but in the test build
  RunEventCallback callback_;
  std::vector<std::unique_ptr<Window>> windows_;
  struct Listener {
    std::uint32_t id;
    std::string event;
    EventTarget target;
    std::string owner_label;
    std::uint32_t channel;
  };
  std::vector<Listener> listeners_;
  std::uint32_t next_listener_ = 1;
  struct Loop;
  std::unique_ptr<Loop> loop_;
  int exit_code_ = 0;
  std::string ipc_key_;  // the launch key that the page's calls carry
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // weak copies tell whether the App still exists
};

class Window {
 public:
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const std::string& label() const { return settings_.label; }
  const WindowSettings& settings() const { return settings_; }

  // A close request: with a listener of the close-requested event the event
  // goes to the page, which destroys the window unless it refuses; without
  // one the window is destroyed at once.
  void request_close();
  // Destroys the window now (no event). The Window object is gone afterwards.
  void destroy();
  void hide();
  void show();
  // Brings the window to the front and focuses it, when it is visible and not
  // minimised; otherwise nothing.
  void set_focus();
  bool is_visible() const;
  bool is_minimized() const;
  bool is_maximized() const;
  bool is_focused() const;
  // Starts moving the window with the pointer, from the press that is still
  // held on the window. False when no primary button is held.
  bool start_dragging();
  void toggle_maximize();

  // Sends a channel message to the page (delivered in the loop's next turn).
  bool send_channel(std::uint32_t channel, std::string json_text);

  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return web_view_; }
  App& app() { return app_; }

  struct Ipc;  // the queue of answers and channel messages

 private:
  friend class App;
  friend struct WindowSignals;
  Window(App& app, WindowSettings settings);
  void build();
  void center_on_screen();

  App& app_;
  WindowSettings settings_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* web_view_ = nullptr;
  WebKitWebView* web_view_ref_ = nullptr;       // our own reference
  WebKitUserContentManager* ucm_ = nullptr;     // our own reference
  std::shared_ptr<Ipc> ipc_;
  struct Press;
  std::unique_ptr<Press> last_press_;
  bool destroying_ = false;
  bool centered_ = false;
};

// The application's URL scheme and the address of its pages.
inline constexpr const char* kScheme = "corlumo";
inline constexpr const char* kOrigin = "corlumo://localhost";
// The global through which the top frame of the application's own origin,
// and only that frame, receives the launch key that its IPC calls carry in
// "key" (docs/ipc.md).
inline constexpr const char* kIpcKeyGlobal = "__corlumoIpcKey";

}  // namespace corlumo::shell
