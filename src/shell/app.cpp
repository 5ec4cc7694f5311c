#include "shell/app.hpp"

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <algorithm>

#include "platform/dirs/dirs.hpp"
#include "shell/assets.hpp"
#include "shell/ipc_bridge.hpp"

namespace corlumo::shell {

namespace {

// The request path of an address of the application's scheme, still
// percent-encoded, without query and fragment.
std::string request_path(std::string_view uri) {
  auto scheme_end = uri.find("://");
  std::string_view rest = scheme_end == std::string_view::npos ? uri.substr(uri.find(':') + 1)
                                                                : uri.substr(scheme_end + 3);
  auto slash = rest.find('/');
  std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  auto end = path.find_first_of("?#");
  if (end != std::string_view::npos) path = path.substr(0, end);
  return std::string(path);
}

// The web processes paint the page's tiles with the CPU rasteriser on their
// painting threads instead of on GL painting threads of their own. Each GL
// painting thread holds a context of its own with its compiled shaders and
// caches, some 20 MB apiece for this page; the pixels are the same that the
// CPU painting threads already give whenever the GL ones are busy, and the
// layers are still composited with GL. A value set in the environment is
// kept. The web processes inherit the environment when they start, so this
// runs before GTK starts and before any web view exists.
void configure_web_processes() {
  g_setenv("WEBKIT_SKIA_GPU_PAINTING_THREADS", "0", FALSE);
}

void serve_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<App*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto served = serve_asset(app->manifest().assets, request_path(uri ? uri : ""));
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such asset");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* bytes = new std::string(std::move(served->bytes));
  GBytes* gbytes = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                              [](gpointer p) { delete static_cast<std::string*>(p); },
                                              bytes);
  gsize size = g_bytes_get_size(gbytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_content_type(response, served->mime_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  // The content type also as a header, which the page's fetch and
  // XMLHttpRequest see; no other header is added.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->mime_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(gbytes);
}

// The application whose assets answer the scheme's requests; the scheme is
// registered once per process.
App* serving_app = nullptr;

struct IdleFn {
  std::function<void()> fn;
};

gboolean run_idle(gpointer data) {
  auto* f = static_cast<IdleFn*>(data);
  f->fn();
  return G_SOURCE_REMOVE;
}

}  // namespace

void post_to_main(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_idle, new IdleFn{std::move(fn)},
                  [](gpointer p) { delete static_cast<IdleFn*>(p); });
}

namespace {

// The application whose event loop runs: the one that Primary+Q ends.
App* running_app = nullptr;

const char kQuitShortcutKey[] = "corlumo-quit-shortcut";

gboolean on_quit_shortcut(GtkWidget*, GVariant*, gpointer) {
  if (!running_app) return FALSE;
  running_app->quit_now();
  return TRUE;
}

}  // namespace

// Primary+Q on `window`, taken in the capture phase, before the focused
// widget (the web view and its page) sees the key.
void add_quit_shortcut(GtkWindow* window) {
  if (g_object_get_data(G_OBJECT(window), kQuitShortcutKey)) return;
  g_object_set_data(G_OBJECT(window), kQuitShortcutKey, GINT_TO_POINTER(1));
  GtkEventController* controller = gtk_shortcut_controller_new();
  gtk_event_controller_set_name(controller, kQuitShortcutKey);
  gtk_event_controller_set_propagation_phase(controller, GTK_PHASE_CAPTURE);
  gtk_shortcut_controller_add_shortcut(
      GTK_SHORTCUT_CONTROLLER(controller),
      gtk_shortcut_new(gtk_shortcut_trigger_parse_string("<Primary>q"),
                       gtk_callback_action_new(on_quit_shortcut, nullptr, nullptr)));
  gtk_widget_add_controller(GTK_WIDGET(window), controller);
}

namespace {

// Every window of the process gets the shortcut: the application's own and
// those that GTK makes for it (message dialogs, file choosers). A new window
// is joined in a later turn of the loop, once it has been fully constructed.
void join_toplevels(GListModel* toplevels, guint from, guint count) {
  for (guint i = from; i < from + count; ++i) {
    gpointer item = g_list_model_get_item(toplevels, i);
    if (!item) continue;
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer w) -> gboolean {
          if (!gtk_widget_in_destruction(GTK_WIDGET(w))) add_quit_shortcut(GTK_WINDOW(w));
          return G_SOURCE_REMOVE;
        },
        item, g_object_unref);  // drops the reference of get_item
  }
}

void watch_toplevels_for_quit() {
  static bool watching = false;
  if (watching) return;
  watching = true;
  GListModel* toplevels = gtk_window_get_toplevels();
  join_toplevels(toplevels, 0, g_list_model_get_n_items(toplevels));
  g_signal_connect(toplevels, "items-changed",
                   G_CALLBACK(+[](GListModel* list, guint position, guint, guint added, gpointer) {
                     join_toplevels(list, position, added);
                   }),
                   nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------

struct App::Loop {
  GMainLoop* loop = nullptr;
  ~Loop() {
    if (loop) g_main_loop_unref(loop);
  }
};

Builder::Builder() = default;
Builder::~Builder() = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

Builder& Builder::automation(std::unique_ptr<Automation> automation) {
  automation_ = std::move(automation);
  return *this;
}

std::vector<std::unique_ptr<Plugin>> builtin_plugins();

BuildResult Builder::build(ApplicationManifest manifest) {
  BuildResult result;
  configure_web_processes();
  if (!gtk_init_check()) {
    result.error = "cannot open the display";
    return result;
  }
  // The name that window lists and the desktop show for the application.
  g_set_application_name(manifest.product_name.c_str());
  std::vector<std::unique_ptr<Plugin>> all = builtin_plugins();
  for (auto& p : plugins_) all.push_back(std::move(p));
  plugins_.clear();
  result.app.reset(new App(std::move(manifest), std::move(all), std::move(handler_)));
  App* app = result.app.get();

  WebKitWebContext* context = webkit_web_context_get_default();
  static bool registered = false;
  serving_app = app;
  if (!registered) {
    registered = true;
    webkit_web_context_register_uri_scheme(
        context, kScheme,
        [](WebKitURISchemeRequest* request, gpointer) {
          if (serving_app) serve_request(request, serving_app);
          else {
            GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "the application has ended");
            webkit_uri_scheme_request_finish_error(request, e);
            g_error_free(e);
          }
        },
        nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  }
  if (automation_) {
    app->automation_ = std::move(automation_);
    app->automation_->setup(*app, context);
  }
  for (auto& p : app->plugins_) p->setup(*app);
  return result;
}

App::App(ApplicationManifest manifest, std::vector<std::unique_ptr<Plugin>> plugins,
         CommandHandler handler)
    : manifest_(std::move(manifest)), plugins_(std::move(plugins)), handler_(std::move(handler)),
      loop_(std::make_unique<Loop>()), ipc_key_(make_ipc_key()) {}

void disconnect_window_signals(Window* window);

App::~App() {
  if (serving_app == this) serving_app = nullptr;
  if (running_app == this) running_app = nullptr;
  for (auto& w : windows_) {
    if (w->window_) {
      disconnect_window_signals(w.get());
      w->destroying_ = true;
      w->ipc_->close();
      gtk_window_destroy(w->window_);
      w->window_ = nullptr;
      w->web_view_ = nullptr;
    }
  }
  windows_.clear();
}

int App::run(RunEventCallback callback) {
  callback_ = std::move(callback);
  loop_->loop = g_main_loop_new(nullptr, FALSE);
  running_app = this;
  watch_toplevels_for_quit();
  create_windows();
  run_on_main_thread([this] {
    RunEvent e;
    e.kind = RunEventKind::Ready;
    report(e);
  });
  g_main_loop_run(loop_->loop);
  if (running_app == this) running_app = nullptr;
  RunEvent e;
  e.kind = RunEventKind::Exit;
  report(e);
  return exit_code_;
}

void App::report(const RunEvent& event) {
  if (callback_) callback_(*this, event);
}

void App::create_windows() {
  for (const auto& settings : manifest_.windows) {
    if (!settings.create) continue;
    std::unique_ptr<Window> w(new Window(*this, settings));
    windows_.push_back(std::move(w));
    windows_.back()->build();
  }
}

Window* App::get_window(std::string_view label) {
  for (auto& w : windows_) {
    if (w->label() == label && !w->destroying_) return w.get();
  }
  return nullptr;
}

std::vector<Window*> App::windows() {
  std::vector<Window*> out;
  for (auto& w : windows_) {
    if (!w->destroying_) out.push_back(w.get());
  }
  return out;
}

void App::run_on_main_thread(std::function<void()> fn) {
  // Nothing runs for an application that has ended in the meantime.
  std::weak_ptr<int> alive = alive_;
  post_to_main([alive, fn = std::move(fn)] {
    if (alive.lock()) fn();
  });
}

void App::request_exit(std::optional<int> code) {
  bool prevented = false;
  RunEvent e;
  e.kind = RunEventKind::ExitRequested;
  e.exit_code = code;
  e.prevent_exit = [&prevented] { prevented = true; };
  report(e);
  if (prevented) return;
  exit_code_ = code.value_or(0);
  if (loop_->loop) g_main_loop_quit(loop_->loop);
}

void App::quit_now() {
  // Neither ExitRequested nor any window's close request: the loop ends.
  exit_code_ = 0;
  if (loop_->loop) g_main_loop_quit(loop_->loop);
}

void App::window_destroyed(Window* window) {
  std::string label = window->label();
  listeners_.erase(std::remove_if(listeners_.begin(), listeners_.end(),
                                  [&](const Listener& l) { return l.owner_label == label; }),
                   listeners_.end());
  windows_.erase(std::remove_if(windows_.begin(), windows_.end(),
                                [&](const std::unique_ptr<Window>& w) { return w.get() == window; }),
                 windows_.end());
  RunEvent e;
  e.kind = RunEventKind::WindowEvent;
  e.window_label = label;
  e.window_event = "Destroyed";
  report(e);
  if (windows_.empty()) request_exit(std::nullopt);
}

std::uint32_t App::listen(std::string event, EventTarget target, Window& owner, std::uint32_t channel) {
  std::uint32_t id = next_listener_++;
  listeners_.push_back(Listener{id, std::move(event), std::move(target), owner.label(), channel});
  return id;
}

void App::unlisten(std::string_view event, std::uint32_t id) {
  listeners_.erase(std::remove_if(listeners_.begin(), listeners_.end(),
                                  [&](const Listener& l) { return l.id == id && l.event == event; }),
                   listeners_.end());
}

bool App::has_listener(std::string_view event, std::string_view window_label) const {
  return std::any_of(listeners_.begin(), listeners_.end(), [&](const Listener& l) {
    return l.event == event &&
           (l.target.kind == EventTarget::Kind::Any || l.target.label == window_label);
  });
}

void App::emit(std::string_view event, const Json& payload, std::optional<std::string> window_label) {
  auto copy = listeners_;  // a delivery must not see listeners change under it
  for (const auto& l : copy) {
    if (l.event != event) continue;
    if (window_label && l.target.kind == EventTarget::Kind::Window && l.target.label != *window_label) {
      continue;
    }
    Window* owner = get_window(l.owner_label);
    if (!owner) continue;
    Json message = {{"event", std::string(event)}, {"id", l.id}, {"payload", payload}};
    owner->send_channel(l.channel, message.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
}

Plugin* App::plugin(std::string_view name) {
  // Later plugins of the same name take precedence over the built-in groups.
  for (auto it = plugins_.rbegin(); it != plugins_.rend(); ++it) {
    if ((*it)->name() == name) return it->get();
  }
  return nullptr;
}

std::optional<std::filesystem::path> App::app_cache_dir() const {
  auto base = dirs::cache_dir();
  if (!base) return std::nullopt;
  return *base / manifest_.identifier;
}

std::optional<std::filesystem::path> App::app_data_dir() const {
  auto base = dirs::application_support_dir();
  if (!base) return std::nullopt;
  return *base / manifest_.identifier;
}

}  // namespace corlumo::shell
