#include "shell/app.hpp"

#include <gtk/gtk.h>
#include <webkit/webkit.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
#endif

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>

#include "shell/ipc_bridge.hpp"
#include "shell/ipc_message.hpp"

namespace corlumo::shell {

namespace {

const char kHandlerName[] = "corlumo";

bool is_own_uri(std::string_view uri) {
  return uri.rfind(std::string(kScheme) + ":", 0) == 0;
}

// Hands the free pages of the heap back to the system a little after a page
// has loaded, once its start-up work is done. Start-up (GTK and its renderer,
// the page's assets, each decoded for its one request, the page's first
// commands) frees some 5 MB inside the heap that the allocator would
// otherwise keep for the life of the window.
void release_free_heap_soon() {
#ifdef __GLIBC__
  g_timeout_add_seconds(2, [](gpointer) -> gboolean {
    malloc_trim(0);
    return G_SOURCE_REMOVE;
  }, nullptr);
#endif
}

// Without a compositing manager GTK draws a decorated window in a solid
// frame (style class solid-csd). Its default theme paints the frame's inner
// line and white band as inset shadows, nodes as large as the window, which
// the GL renderer draws afresh at every frame of the page: while the page
// animates they cost the window's process more than the web view's frames
// themselves. The same pixels as a background and an outline cost next to
// nothing. An unfocused window, and any other theme, keep the theme's frame.
const char kSolidFrameCss[] =
    "window.solid-csd.corlumo-frame:not(:backdrop) {"
    " box-shadow: none; background-color: white; outline: 1px solid #cdc7c2; outline-offset: -5px; }";

void use_light_solid_frame(GtkWindow* window) {
  gchar* theme = nullptr;
  g_object_get(gtk_widget_get_settings(GTK_WIDGET(window)), "gtk-theme-name", &theme, nullptr);
  const bool default_theme = theme && std::string_view(theme) == "Default";
  g_free(theme);
  if (!default_theme) return;
  static GtkCssProvider* provider = [] {
    GtkCssProvider* p = gtk_css_provider_new();
    gtk_css_provider_load_from_data(p, kSolidFrameCss, -1);
    return p;
  }();
  gtk_style_context_add_provider_for_display(gtk_widget_get_display(GTK_WIDGET(window)),
                                             GTK_STYLE_PROVIDER(provider), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_widget_add_css_class(GTK_WIDGET(window), "corlumo-frame");
}

}  // namespace

void add_quit_shortcut(GtkWindow* window);
void disconnect_window_signals(Window* window);

struct Window::Press {
  GdkDevice* device = nullptr;
  guint button = 0;
  double x = 0, y = 0;  // surface coordinates
  guint32 time = 0;
  bool held = false;
};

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
    // Nothing of a message runs unless it is admitted: see admit_ipc_message.
    const char* uri = window->web_view_ ? webkit_web_view_get_uri(window->web_view_) : nullptr;
    auto admitted = admit_ipc_message(uri, value, window->app_.ipc_key_);
    if (auto* error = std::get_if<std::string>(&admitted)) {
      result->reject(*error);
      return TRUE;
    }
    auto& call = std::get<AdmittedCall>(admitted);
    guard->command = call.message().cmd;
    window->app_.handle_ipc(*window, std::move(call), result);
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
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
    bool allowed = is_own_uri(u) || u == "about:blank" || u == "about:srcdoc";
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
    if (event == WEBKIT_LOAD_FINISHED) release_free_heap_soon();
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
  if (settings_.decorations) use_light_solid_frame(window_);
  if (settings_.always_on_top) {
    // GTK 4 has no way to keep a window above others.
  }

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandlerName, nullptr);
  g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                   G_CALLBACK(WindowSignals::on_message), this);
  {
    // The launch key, for the top frame of the application's own origin
    // only; no other frame or origin receives it. The allow list's pattern
    // matches the host on any port, so the script itself checks the
    // document's origin, before any script of the page has run.
    const std::string key_script = "if (location.origin === \"" + std::string(kOrigin) +
                                   "\") Object.defineProperty(window, \"" + std::string(kIpcKeyGlobal) +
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

}  // namespace corlumo::shell
