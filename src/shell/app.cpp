#include "shell/app.hpp"

#include <gtk/gtk.h>
#include <webkit/webkit.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
#endif

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>

#include "platform/dirs/dirs.hpp"
#include "shell/acl.hpp"
#include "shell/assets.hpp"
#include "shell/ipc_message.hpp"

namespace corlumo::shell {

namespace {

const char kHandlerName[] = "corlumo";
const char kForeignPageError[] = "IPC is only available to the application's own pages";

std::string json_string(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Whether `uri` is a page of the application's own origin, corlumo://localhost.
bool is_app_page_uri(std::string_view uri) {
  const std::string origin = kOrigin;
  if (uri.size() < origin.size() || uri.substr(0, origin.size()) != origin) return false;
  return uri.size() == origin.size() || std::string_view("/?#").find(uri[origin.size()]) != std::string_view::npos;
}

// A key made anew for every launch, from the system's random source.
std::string make_ipc_key() {
  unsigned char bytes[16] = {};
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
    else if (errno != EINTR) std::abort();  // no random source: no key that a frame could not guess
  }
  static const char kHex[] = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    key.push_back(kHex[b >> 4]);
    key.push_back(kHex[b & 15]);
  }
  return key;
}

bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool is_own_uri(std::string_view uri) {
  return uri.rfind(std::string(kScheme) + ":", 0) == 0;
}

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

void post_to_main(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_idle, new IdleFn{std::move(fn)},
                  [](gpointer p) { delete static_cast<IdleFn*>(p); });
}

// The application whose event loop runs: the one that Primary+Q ends.
App* running_app = nullptr;

const char kQuitShortcutKey[] = "corlumo-quit-shortcut";

gboolean on_quit_shortcut(GtkWidget*, GVariant*, gpointer) {
  if (!running_app) return FALSE;
  running_app->quit_now();
  return TRUE;
}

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
// The queue of answers and channel messages of one window. Channel messages
// queued during one turn of the loop go to the page in one `deliver` call;
// an answer is handed to the page only after every message queued before it
// has been delivered.

struct Window::Ipc : std::enable_shared_from_this<Window::Ipc> {
  struct Item {
    bool is_reply = false;
    std::uint32_t channel = 0;
    std::string text;
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;
  };

  WebKitWebView* view = nullptr;  // main thread only; null once closed

  std::mutex mutex;
  std::deque<Item> queue;  // guarded by mutex
  bool scheduled = false;  // guarded by mutex
  bool closed = false;     // guarded by mutex

  std::deque<Item> pending;  // main thread
  bool in_flight = false;    // main thread

  bool push(Item item) {
    std::lock_guard lock(mutex);
    bool open = !closed;
    queue.push_back(std::move(item));
    if (!scheduled) {
      scheduled = true;
      auto self = shared_from_this();
      post_to_main([self] { self->pump(); });
    }
    return open;
  }

  static void release(Item& item) {
    if (item.reply) webkit_script_message_reply_unref(item.reply);
    if (item.context) g_object_unref(item.context);
    item.reply = nullptr;
    item.context = nullptr;
  }

  void answer(Item& item) {
    if (item.reply && item.context) {
      JSCValue* value = jsc_value_new_string(item.context, item.text.c_str());
      webkit_script_message_reply_return_value(item.reply, value);
      g_object_unref(value);
    }
    release(item);
  }

  void pump() {
    {
      std::lock_guard lock(mutex);
      scheduled = false;
      for (auto& i : queue) pending.push_back(std::move(i));
      queue.clear();
      if (closed) {
        for (auto& i : pending) release(i);
        pending.clear();
        return;
      }
    }
    if (in_flight) return;
    while (!pending.empty()) {
      if (pending.front().is_reply) {
        answer(pending.front());
        pending.pop_front();
        continue;
      }
      std::string batch = "[";
      while (!pending.empty() && !pending.front().is_reply) {
        if (batch.size() > 1) batch += ",";
        batch += "{\"channel\":" + std::to_string(pending.front().channel) +
                 ",\"message\":" + pending.front().text + "}";
        pending.pop_front();
      }
      batch += "]";
      // The batch goes in as one string for JSON.parse, which the page reads
      // much faster than the same values written as a script's literals.
      std::string script =
          "void (window.__corlumoIpc && window.__corlumoIpc.deliver(JSON.parse(" + json_string(batch) + ")));";
      in_flight = true;
      auto* self = new std::shared_ptr<Ipc>(shared_from_this());
      webkit_web_view_evaluate_javascript(
          view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* holder = static_cast<std::shared_ptr<Ipc>*>(data);
            GError* error = nullptr;
            JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (v) g_object_unref(v);
            if (error) g_error_free(error);
            (*holder)->in_flight = false;
            (*holder)->pump();
            delete holder;
          },
          self);
      return;
    }
  }

  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    view = nullptr;
    for (auto& i : pending) release(i);
    pending.clear();
    std::lock_guard lock(mutex);
    for (auto& i : queue) release(i);
    queue.clear();
  }
};

namespace {

class PageChannel : public Channel {
 public:
  PageChannel(std::weak_ptr<Window::Ipc> ipc, std::uint32_t id) : ipc_(std::move(ipc)), id_(id) {}
  bool send(std::string json_text) override {
    auto ipc = ipc_.lock();
    if (!ipc) return false;
    Window::Ipc::Item item;
    item.channel = id_;
    item.text = std::move(json_text);
    return ipc->push(std::move(item));
  }

 private:
  std::weak_ptr<Window::Ipc> ipc_;
  std::uint32_t id_;
};

std::optional<std::uint32_t> channel_id(const Json& reference) {
  if (!reference.is_object() || reference.size() != 1 || !reference.contains("$channel")) {
    return std::nullopt;
  }
  const Json& id = reference["$channel"];
  if (!id.is_number_unsigned() && !(id.is_number_integer() && id.get<std::int64_t>() >= 0)) {
    return std::nullopt;
  }
  auto v = id.get<std::uint64_t>();
  if (v > 0xffffffffULL) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

class PageHandle : public AppHandle {
 public:
  explicit PageHandle(std::weak_ptr<Window::Ipc> ipc) : ipc_(std::move(ipc)) {}
  std::optional<std::filesystem::path> home_dir() const override { return dirs::home_dir(); }
  ChannelPtr channel(const Json& reference) const override {
    auto id = channel_id(reference);
    if (!id) return nullptr;
    return std::make_shared<PageChannel>(ipc_, *id);
  }

 private:
  std::weak_ptr<Window::Ipc> ipc_;
};

// Answers a call that was dropped without an answer, so that the page's
// promise never hangs.
struct AnswerGuard {
  std::weak_ptr<Window::Ipc> ipc;
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::string command;
  std::atomic<bool> done{false};

  void answer(std::string envelope) {
    if (done.exchange(true)) return;
    Window::Ipc::Item item;
    item.is_reply = true;
    item.text = std::move(envelope);
    item.reply = reply;
    item.context = context;
    if (auto i = ipc.lock()) {
      i->push(std::move(item));
    } else {
      // The window is gone: release on the main thread.
      post_to_main([item]() mutable { Window::Ipc::release(item); });
    }
  }
  ~AnswerGuard() {
    if (!done) {
      answer("{\"ok\":false,\"error\":" + json_string("Command " + command + " ended without an answer") + "}");
    }
  }
};

}  // namespace

// ---------------------------------------------------------------------------

struct App::Loop {
  GMainLoop* loop = nullptr;
  ~Loop() {
    if (loop) g_main_loop_unref(loop);
  }
};

struct Window::Press {
  GdkDevice* device = nullptr;
  guint button = 0;
  double x = 0, y = 0;  // surface coordinates
  guint32 time = 0;
  bool held = false;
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

void App::handle_ipc(Window& window, const std::string& message, ReplyPtr reply) {
  auto parsed = parse_ipc_message(message);
  if (auto* error = std::get_if<std::string>(&parsed)) {
    reply->reject(*error);
    return;
  }
  handle_ipc(window, std::move(std::get<IpcMessage>(parsed)), std::move(reply));
}

void App::handle_ipc(Window& window, IpcMessage message, ReplyPtr reply) {
  const std::string cmd = std::move(message.cmd);
  Payload payload = std::move(message.payload);
  auto handle = std::make_shared<PageHandle>(window.ipc_);

  if (cmd.rfind("plugin:", 0) == 0) {
    AclDecision decision = check_command(manifest_.grant, cmd, window.label(), window.label(), true);
    if (!decision.allowed) {
      reply->reject(not_allowed_text(cmd));
      return;
    }
    auto bar = cmd.find('|');
    std::string plugin_name = cmd.substr(7, bar == std::string::npos ? std::string::npos : bar - 7);
    std::string command = bar == std::string::npos ? "" : cmd.substr(bar + 1);
    PluginCall call{*this,
                    window,
                    plugin_name,
                    command,
                    std::holds_alternative<Json>(payload) ? std::move(std::get<Json>(payload)) : Json::object(),
                    reply,
                    handle,
                    decision.scopes};
    Plugin* p = plugin(plugin_name);
    bool handled = false;
    try {
      handled = p && p->handle(call);
    } catch (const Json::exception& e) {
      // An argument of an unexpected type that a plugin did not check: the
      // call is refused rather than the exception ending the process.
      reply->reject("invalid args for command `" + cmd + "`: " + e.what());
      return;
    }
    if (!handled) reply->reject("Command " + cmd + " is not available in this shell");
    return;
  }

  if (!handler_ || !handler_(Call{cmd, std::move(payload), handle, reply})) {
    reply->reject("Command " + cmd + " not found");
  }
}

// ---------------------------------------------------------------------------

Window::Window(App& app, WindowSettings settings)
    : app_(app), settings_(std::move(settings)), ipc_(std::make_shared<Ipc>()),
      last_press_(std::make_unique<Press>()) {}

Window::~Window() {
  disconnect_window_signals(this);
  if (ipc_) ipc_->close();
  if (last_press_ && last_press_->device) g_object_unref(last_press_->device);
}

struct WindowSignals {
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* window = static_cast<Window*>(data);
    auto guard = std::make_shared<AnswerGuard>();
    guard->reply = webkit_script_message_reply_ref(reply);
    guard->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    guard->ipc = window->ipc_;
    guard->command = "(unknown)";
    auto result = std::make_shared<Reply>([guard](bool ok, std::string text) {
      if (ok) {
        guard->answer("{\"ok\":true,\"value\":" + (text.empty() ? std::string("null") : text) + "}");
      } else {
        guard->answer("{\"ok\":false,\"error\":" + json_string(text) + "}");
      }
    });
    // Only the top frame of the application's own origin holds the launch
    // key; a message without it (from another frame, or from a page of
    // another origin) is refused and nothing of it runs.
    const char* uri = window->web_view_ ? webkit_web_view_get_uri(window->web_view_) : nullptr;
    if (!uri || !is_app_page_uri(uri)) {
      result->reject(kForeignPageError);
      return TRUE;
    }
    if (!jsc_value_is_string(value)) {
      result->reject("invalid IPC message: expected JSON text");
      return TRUE;
    }
    // A message too long for any UTF-8 text within the limit is refused
    // before its text is even copied out of the script value.
    if (JSCValue* length = jsc_value_object_get_property(value, "length")) {
      const double units = jsc_value_is_number(length) ? jsc_value_to_double(length) : 0;
      g_object_unref(length);
      if (units > static_cast<double>(kMaxIpcMessageBytes)) {
        result->reject(std::string(kIpcMessageTooLong));
        return TRUE;
      }
    }
    char* text = jsc_value_to_string(value);
    std::string message = text ? text : "";
    g_free(text);
    auto parsed = parse_ipc_message(message);
    message = std::string();
    if (auto* error = std::get_if<std::string>(&parsed)) {
      result->reject(*error);
      return TRUE;
    }
    auto& call = std::get<IpcMessage>(parsed);
    if (!call.key || !same_key(*call.key, window->app_.ipc_key_)) {
      result->reject(kForeignPageError);
      return TRUE;
    }
    guard->command = call.cmd;
    window->app_.handle_ipc(*window, std::move(call), result);
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    std::string_view u = uri ? uri : "";
    bool allowed = is_own_uri(u) || u == "about:blank" || u == "about:srcdoc" ||
                   (!window->shell_loaded_uri_.empty() && u == window->shell_loaded_uri_);
    if (allowed) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (event == WEBKIT_LOAD_COMMITTED) {
      // A new document: the listeners of the old one are gone.
      auto& ls = window->app_.listeners_;
      ls.erase(std::remove_if(ls.begin(), ls.end(),
                              [&](const App::Listener& l) { return l.owner_label == window->label(); }),
               ls.end());
    }
  }

  static gboolean on_close_request(GtkWindow*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    RunEvent e;
    e.kind = RunEventKind::WindowEvent;
    e.window_label = window->label();
    e.window_event = "CloseRequested";
    window->app_.report(e);
    // The window's own close control closes nothing unless the window is
    // closable; a closable window goes through the page's close request.
    if (window->settings_.closable) window->request_close();
    return TRUE;
  }

  // After this no signal of the window, its web view or its content
  // manager reaches the Window object.
  static void disconnect(Window* window) {
    // The Window holds its own references on the web view and its content
    // manager, so both are still objects here even while GTK disposes them.
    if (window->ucm_) {
      g_signal_handlers_disconnect_by_data(window->ucm_, window);
      g_object_unref(window->ucm_);
      window->ucm_ = nullptr;
    }
    if (window->web_view_ref_) {
      g_signal_handlers_disconnect_by_data(window->web_view_ref_, window);
      g_object_unref(window->web_view_ref_);
      window->web_view_ref_ = nullptr;
    }
    if (window->window_) {
      // The surface's layout handler of the first centring, if it has not run.
      if (GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window->window_))) {
        g_signal_handlers_disconnect_by_data(surface, window);
      }
      g_signal_handlers_disconnect_by_data(window->window_, window);
    }
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    disconnect(window);
    window->destroying_ = true;
    window->window_ = nullptr;
    window->web_view_ = nullptr;
    window->ipc_->close();
    App* app = &window->app_;
    app->run_on_main_thread([app, window] { app->window_destroyed(window); });
  }

  static void on_map(GtkWidget*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (!window->settings_.center || window->centered_) return;
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window->window_));
    if (!surface) return;
    // The surface has its size only after its first layout.
    g_signal_connect(surface, "layout", G_CALLBACK(on_layout), window);
  }

  static void on_layout(GdkSurface* surface, int width, int height, gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (window->centered_ || width <= 0 || height <= 0) return;
    window->centered_ = true;
    g_signal_handlers_disconnect_by_func(surface, reinterpret_cast<gpointer>(on_layout), data);
    window->center_on_screen();
  }

  // GTK 4 takes window icons only from the icon theme; on X11 the manifest's
  // pixels are handed to the window manager directly.
  static void on_realize(GtkWidget*, gpointer data) {
#ifdef GDK_WINDOWING_X11
    auto* window = static_cast<Window*>(data);
    const Icon& icon = window->app_.manifest().default_window_icon;
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window->window_));
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window->window_));
    const std::size_t pixels = static_cast<std::size_t>(icon.width) * icon.height;
    if (!surface || !GDK_IS_X11_DISPLAY(display) || !GDK_IS_X11_SURFACE(surface) || pixels == 0 ||
        icon.rgba.size() != pixels * 4) {
      return;
    }
    // Format 32 properties are passed as longs: width, height, then ARGB.
    std::vector<unsigned long> data32(2 + pixels);
    data32[0] = icon.width;
    data32[1] = icon.height;
    for (std::size_t i = 0; i < pixels; ++i) {
      const std::uint8_t* p = &icon.rgba[i * 4];
      data32[2 + i] = (static_cast<unsigned long>(p[3]) << 24) | (static_cast<unsigned long>(p[0]) << 16) |
                      (static_cast<unsigned long>(p[1]) << 8) | p[2];
    }
    Display* xdisplay = gdk_x11_display_get_xdisplay(display);
    Atom net_wm_icon = gdk_x11_get_xatom_by_name_for_display(display, "_NET_WM_ICON");
    Atom cardinal = gdk_x11_get_xatom_by_name_for_display(display, "CARDINAL");
    XChangeProperty(xdisplay, gdk_x11_surface_get_xid(surface), net_wm_icon, cardinal, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(data32.data()), static_cast<int>(data32.size()));
#else
    (void)data;
#endif
  }

  static gboolean on_event(GtkEventControllerLegacy*, GdkEvent* event, gpointer data) {
    auto* window = static_cast<Window*>(data);
    GdkEventType type = gdk_event_get_event_type(event);
    if (type == GDK_BUTTON_PRESS) {
      auto& p = *window->last_press_;
      if (p.device) g_object_unref(p.device);
      p.device = GDK_DEVICE(g_object_ref(gdk_event_get_device(event)));
      p.button = gdk_button_event_get_button(event);
      gdk_event_get_position(event, &p.x, &p.y);
      p.time = gdk_event_get_time(event);
      p.held = true;
    } else if (type == GDK_BUTTON_RELEASE) {
      window->last_press_->held = false;
    }
    return FALSE;
  }
};

void disconnect_window_signals(Window* window) { WindowSignals::disconnect(window); }

void Window::build() {
  window_ = GTK_WINDOW(gtk_window_new());
  gtk_window_set_title(window_, settings_.title.c_str());
  gtk_window_set_resizable(window_, settings_.resizable ? TRUE : FALSE);
  gtk_window_set_decorated(window_, settings_.decorations ? TRUE : FALSE);
  gtk_window_set_default_size(window_, static_cast<int>(settings_.width), static_cast<int>(settings_.height));
  if (settings_.title_bar_style != "visible" || settings_.hidden_title) {
    // An empty title bar of our own: no system title, title text or window
    // buttons are drawn, and the window keeps its frame and shadow.
    GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_size_request(bar, -1, 0);
    gtk_widget_set_visible(bar, FALSE);
    gtk_window_set_titlebar(window_, bar);
  }
  if (settings_.always_on_top) {
    // GTK 4 has no way to keep a window above others.
  }

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandlerName, nullptr);
  g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                   G_CALLBACK(WindowSignals::on_message), this);
  {
    // The launch key, for the top frame of the application's own origin
    // only; no other frame or origin receives it.
    const std::string key_script = "Object.defineProperty(window, \"" + std::string(kIpcKeyGlobal) +
                                   "\", { value: \"" + app_.ipc_key_ + "\" });";
    const std::string own_pages = std::string(kOrigin) + "/*";
    const gchar* const allow[] = {own_pages.c_str(), nullptr};
    WebKitUserScript* us = webkit_user_script_new(key_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_script_unref(us);
  }
  for (auto& p : app_.plugins_) {
    if (auto script = p->init_script()) {
      WebKitUserScript* us = webkit_user_script_new(script->c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                                    nullptr);
      webkit_user_content_manager_add_script(ucm, us);
      webkit_user_script_unref(us);
    }
  }

  WebKitNetworkSession* session = nullptr;
  auto data_dir = app_.app_data_dir();
  if (settings_.incognito || !data_dir) {
    session = webkit_network_session_new_ephemeral();
  } else {
    std::string data = (*data_dir / "webview" / "data").string();
    std::string cache = (*data_dir / "webview" / "cache").string();
    session = webkit_network_session_new(data.c_str(), cache.c_str());
  }
  if (settings_.proxy_url) {
    WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(settings_.proxy_url->c_str(), nullptr);
    webkit_network_session_set_proxy_settings(session, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
    webkit_network_proxy_settings_free(proxy);
  }
  const gboolean automated = app_.automation_ && app_.automation_->controls(label()) ? TRUE : FALSE;
  web_view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", session,
                                           "user-content-manager", ucm,
                                           "is-controlled-by-automation", automated, nullptr));
  g_object_unref(session);
  ucm_ = ucm;  // keeps the reference of its creation
  web_view_ref_ = WEBKIT_WEB_VIEW(g_object_ref_sink(web_view_));

  WebKitSettings* ws = webkit_web_view_get_settings(web_view_);
  webkit_settings_set_enable_developer_extras(ws, settings_.devtools.value_or(false) ? TRUE : FALSE);
  webkit_settings_set_enable_javascript(ws, settings_.scripts_disabled ? FALSE : TRUE);
  webkit_settings_set_enable_back_forward_navigation_gestures(ws, FALSE);
  if (settings_.user_agent) webkit_settings_set_user_agent(ws, settings_.user_agent->c_str());

  g_signal_connect(web_view_, "decide-policy", G_CALLBACK(WindowSignals::on_decide_policy), this);
  g_signal_connect(web_view_, "load-changed", G_CALLBACK(WindowSignals::on_load_changed), this);
  if (!settings_.resizable) {
    gtk_widget_set_size_request(GTK_WIDGET(web_view_), static_cast<int>(settings_.width),
                                static_cast<int>(settings_.height));
  }
  gtk_window_set_child(window_, GTK_WIDGET(web_view_));
  ipc_->view = web_view_;

  GtkEventController* legacy = gtk_event_controller_legacy_new();
  gtk_event_controller_set_propagation_phase(legacy, GTK_PHASE_CAPTURE);
  g_signal_connect(legacy, "event", G_CALLBACK(WindowSignals::on_event), this);
  gtk_widget_add_controller(GTK_WIDGET(window_), legacy);

  add_quit_shortcut(window_);

  g_signal_connect(window_, "close-request", G_CALLBACK(WindowSignals::on_close_request), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(WindowSignals::on_destroy), this);
  g_signal_connect(window_, "map", G_CALLBACK(WindowSignals::on_map), this);
  g_signal_connect(window_, "realize", G_CALLBACK(WindowSignals::on_realize), this);

  std::string url = settings_.url;
  if (!is_own_uri(url)) url = std::string(kOrigin) + "/" + (url.rfind('/', 0) == 0 ? url.substr(1) : url);
  webkit_web_view_load_uri(web_view_, url.c_str());

  if (settings_.maximized) gtk_window_maximize(window_);
  if (settings_.fullscreen) gtk_window_fullscreen(window_);
  if (settings_.visible) {
    gtk_window_present(window_);
    if (settings_.focus) gtk_widget_grab_focus(GTK_WIDGET(web_view_));
  }
}

void Window::center_on_screen() {
#ifdef GDK_WINDOWING_X11
  if (!window_) return;
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window_));
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  if (!surface || !GDK_IS_X11_DISPLAY(display) || !GDK_IS_X11_SURFACE(surface)) return;
  GdkMonitor* monitor = gdk_display_get_monitor_at_surface(display, surface);
  if (!monitor) return;
  GdkRectangle geometry;
  gdk_monitor_get_geometry(monitor, &geometry);
  int width = gdk_surface_get_width(surface);
  int height = gdk_surface_get_height(surface);
  int scale = gdk_surface_get_scale_factor(surface);
  int x = geometry.x + (geometry.width - width) / 2;
  int y = geometry.y + (geometry.height - height) / 2;
  XMoveWindow(gdk_x11_display_get_xdisplay(display), gdk_x11_surface_get_xid(surface), x * scale, y * scale);
#endif
}

void Window::request_close() {
  if (destroying_) return;
  if (app_.has_listener(kCloseRequestedEvent, label())) {
    app_.emit(kCloseRequestedEvent, nullptr, label());
  } else {
    destroy();
  }
}

void Window::destroy() {
  if (!window_ || destroying_) return;
  gtk_window_destroy(window_);
}

void Window::hide() {
  if (window_) gtk_widget_set_visible(GTK_WIDGET(window_), FALSE);
}

void Window::show() {
  if (window_) gtk_widget_set_visible(GTK_WIDGET(window_), TRUE);
}

bool Window::is_visible() const { return window_ && gtk_widget_get_visible(GTK_WIDGET(window_)); }

bool Window::is_minimized() const {
  if (!window_) return false;
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window_));
  if (!surface || !GDK_IS_TOPLEVEL(surface)) return false;
  return (gdk_toplevel_get_state(GDK_TOPLEVEL(surface)) & GDK_TOPLEVEL_STATE_MINIMIZED) != 0;
}

bool Window::is_maximized() const { return window_ && gtk_window_is_maximized(window_); }

bool Window::is_focused() const { return window_ && gtk_window_is_active(window_); }

void Window::set_focus() {
  if (!window_ || !is_visible() || is_minimized()) return;
  gtk_window_present(window_);
}

bool Window::start_dragging() {
  if (!window_ || !last_press_->held || !last_press_->device || last_press_->button != GDK_BUTTON_PRIMARY) {
    return false;
  }
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window_));
  if (!surface || !GDK_IS_TOPLEVEL(surface)) return false;
  gdk_toplevel_begin_move(GDK_TOPLEVEL(surface), last_press_->device, static_cast<int>(last_press_->button),
                          last_press_->x, last_press_->y, last_press_->time);
  return true;
}

void Window::toggle_maximize() {
  if (!window_ || !settings_.resizable || !settings_.maximizable) return;
  if (gtk_window_is_maximized(window_)) gtk_window_unmaximize(window_);
  else gtk_window_maximize(window_);
}

bool Window::send_channel(std::uint32_t channel, std::string json_text) {
  Ipc::Item item;
  item.channel = channel;
  item.text = std::move(json_text);
  return ipc_->push(std::move(item));
}

void Window::evaluate_script(const std::string& script) {
  if (!web_view_) return;
  webkit_web_view_evaluate_javascript(web_view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void Window::load_html_for_tests(const std::string& html, const std::string& base_uri) {
  if (!web_view_) return;
  shell_loaded_uri_ = base_uri;
  webkit_web_view_load_html(web_view_, html.c_str(), base_uri.c_str());
}

}  // namespace corlumo::shell
