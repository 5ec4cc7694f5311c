// The shell's own command groups: app, path, window, event and webview.
// Granted groups that this shell does not carry out (image, menu, resources,
// tray) have no plugin: their calls answer
// "Command plugin:<group>|<command> is not available in this shell".
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <glib.h>
#include <unistd.h>

#include <filesystem>

#include "platform/dirs/dirs.hpp"
#include "shell/app.hpp"
#include "shell/ipc_message.hpp"

namespace corlumo::shell {

namespace fs = std::filesystem;

// The version of this shell, answered by the app group's shell_version.
inline constexpr const char* kShellVersion = "1.0.0";

namespace {

// Compact output; the replace handler turns invalid UTF-8 in strings into U+FFFD instead of
// throwing.
std::string dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Sends the JSON text of the value as the call's success answer.
void resolve(PluginCall& c, const Json& v) { c.reply->resolve(dump(v)); }

// The text argument `key`, or nullopt (then the call has been rejected).
std::optional<std::string> text_arg(PluginCall& c, const char* key) {
  // A missing or non-string argument rejects the call here, so callers must return true: the call
  // has already been answered.
  if (!c.args.contains(key) || !c.args[key].is_string()) {
    c.reply->reject("invalid args `" + std::string(key) + "` for command `" + c.command +
                    "`: expected a string");
    return std::nullopt;
  }
  return c.args[key].get<std::string>();
}

// The window named by the optional `label` argument, else the caller's.
Window* target_window(PluginCall& c) {
  // A string label that names no window rejects the call and returns null. A missing or non-string
  // label falls back to the calling window.
  if (c.args.contains("label") && c.args["label"].is_string()) {
    Window* w = c.app.get_window(c.args["label"].get<std::string>());
    if (!w) c.reply->reject("window not found");
    return w;
  }
  return &c.window;
}

// Strips trailing slashes but keeps a lone root: "/a/b//" becomes "/a/b", while "/" stays "/".
std::string path_text(const fs::path& p) {
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// ----------------------------------------------------------------------------

class AppPlugin : public Plugin {
 public:
  std::string name() const override { return "app"; }
  // Returning false tells the caller this plugin has not answered the command; true means a reply
  // was sent.
  bool handle(PluginCall& c) override {
    const auto& m = c.app.manifest();
    if (c.command == "version") resolve(c, m.version);
    else if (c.command == "name") resolve(c, m.product_name);
    else if (c.command == "identifier") resolve(c, m.identifier);
    else if (c.command == "shell_version") resolve(c, kShellVersion);
    else if (c.command == "bundle_type") resolve(c, "App");
    else return false;
    return true;
  }
};

// ----------------------------------------------------------------------------

std::optional<fs::path> special_dir(GUserDirectory d) {
  const char* p = g_get_user_special_dir(d);
  if (!p) return std::nullopt;
  return fs::path(p);
}

// known separates an unrecognised name (false) from a recognised folder that is unavailable here
// (true with nullopt); for example, "Executable" gives true with nullopt, so the caller reports it
// as not available rather than unknown.
std::optional<fs::path> base_directory(App& app, const std::string& name, bool& known) {
  known = true;
  const std::string& id = app.manifest().identifier;
  // Both are looked up for every name, even when the name does not use them.
  auto home = dirs::home_dir();
  auto support = dirs::application_support_dir();
  if (name == "Audio") return special_dir(G_USER_DIRECTORY_MUSIC);
  if (name == "Cache") return dirs::cache_dir();
  // Config, Data and LocalData share one folder; their App-prefixed forms add the identifier below
  // it.
  if (name == "Config" || name == "Data" || name == "LocalData") return support;
  if (name == "Document") return special_dir(G_USER_DIRECTORY_DOCUMENTS);
  if (name == "Download") return special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (name == "Picture") return special_dir(G_USER_DIRECTORY_PICTURES);
  if (name == "Public") return special_dir(G_USER_DIRECTORY_PUBLIC_SHARE);
  if (name == "Video") return special_dir(G_USER_DIRECTORY_VIDEOS);
  if (name == "Desktop") return special_dir(G_USER_DIRECTORY_DESKTOP);
  if (name == "Template") return special_dir(G_USER_DIRECTORY_TEMPLATES);
  if (name == "Home") return home;
  if (name == "Temp") return dirs::temp_dir();
  if (name == "AppConfig" || name == "AppData" || name == "AppLocalData") {
    if (!support) return std::nullopt;
    return *support / id;
  }
  if (name == "AppCache") return app.app_cache_dir();
  if (name == "AppLog") {
    if (!home) return std::nullopt;
    return *home / "Library" / "Logs" / id;
  }
  if (name == "Font") {
    if (!home) return std::nullopt;
    return *home / "Library" / "Fonts";
  }
  if (name == "Resource") {
    auto exe = dirs::current_exe();
    if (!exe) return std::nullopt;
    // Two levels above the executable plus "Resources": "/x/y/MacOS/app" gives "/x/y/Resources".
    return exe->parent_path().parent_path() / "Resources";
  }
  if (name == "Executable" || name == "Runtime") return std::nullopt;
  known = false;
  return std::nullopt;
}

class PathPlugin : public Plugin {
 public:
  std::string name() const override { return "path"; }
  bool handle(PluginCall& c) override {
    if (c.command == "resolve_directory") {
      auto dir = text_arg(c, "directory");
      if (!dir) return true;
      bool known = false;
      auto base = base_directory(c.app, *dir, known);
      if (!known) {
        c.reply->reject("unknown base directory: " + *dir);
        return true;
      }
      if (!base) {
        c.reply->reject("the " + *dir + " folder is not available on this system");
        return true;
      }
      fs::path p = *base;
      // The optional path is appended with std::filesystem rules, so an absolute "path" replaces
      // the base entirely.
      if (c.args.contains("path") && c.args["path"].is_string()) p /= c.args["path"].get<std::string>();
      resolve(c, path_text(p));
    } else if (c.command == "join") {
      if (!c.args.contains("paths") || !c.args["paths"].is_array()) {
        c.reply->reject("invalid args `paths` for command `join`: expected a list of strings");
        return true;
      }
      fs::path p;
      for (const auto& part : c.args["paths"]) {
        // One non-string element rejects the whole call, even after earlier parts were joined.
        if (!part.is_string()) {
          c.reply->reject("invalid args `paths` for command `join`: expected a list of strings");
          return true;
        }
        std::string s = part.get<std::string>();
        // Empty strings are skipped, and with no parts at all the answer is ".".
        if (!s.empty()) p /= s;
      }
      // ["a", "../b", "c/"] joins to "a/../b/c/", normalizes to "b/c/" and is answered as "b/c".
      std::string out = p.empty() ? "." : path_text(p.lexically_normal());
      resolve(c, out);
    } else if (c.command == "normalize") {
      auto p = text_arg(c, "path");
      if (!p) return true;
      // An empty path normalizes to "." rather than to an empty string.
      resolve(c, p->empty() ? "." : path_text(fs::path(*p).lexically_normal()));
    } else if (c.command == "resolve") {
      if (!c.args.contains("paths") || !c.args["paths"].is_array()) {
        c.reply->reject("invalid args `paths` for command `resolve`: expected a list of strings");
        return true;
      }
      std::error_code ec;
      // Starts from the working directory; with the error_code overload a failure leaves an empty
      // start path instead of throwing.
      fs::path p = fs::current_path(ec);
      for (const auto& part : c.args["paths"]) {
        // Non-string parts are skipped silently here, unlike join; an absolute part restarts the
        // path.
        if (part.is_string()) p /= part.get<std::string>();
      }
      resolve(c, path_text(p.lexically_normal()));
    } else if (c.command == "dirname") {
      auto p = text_arg(c, "path");
      if (!p) return true;
      // Trailing slashes are stripped first, so "/a/b/" gives "/a"; a bare name such as "file" has
      // no parent and is rejected.
      fs::path parent = fs::path(path_text(*p)).parent_path();
      if (parent.empty()) c.reply->reject("Path does not have a parent");
      else resolve(c, path_text(parent));
    } else if (c.command == "basename") {
      auto p = text_arg(c, "path");
      if (!p) return true;
      std::string base = fs::path(path_text(*p)).filename().string();
      if (c.args.contains("ext") && c.args["ext"].is_string()) {
        std::string ext = c.args["ext"].get<std::string>();
        // The suffix is removed only when the name is strictly longer: "b.tar.gz" with ".gz" gives
        // "b.tar", but "x.txt" with "x.txt" stays whole.
        if (!ext.empty() && base.size() > ext.size() &&
            base.compare(base.size() - ext.size(), ext.size(), ext) == 0) {
          base.resize(base.size() - ext.size());
        }
      }
      // The root "/" has an empty file name and ends up here.
      if (base.empty()) c.reply->reject("Could not get file name");
      else resolve(c, base);
    } else if (c.command == "extname") {
      auto p = text_arg(c, "path");
      if (!p) return true;
      // std::filesystem includes the dot in the extension, and substr(1) removes it: "a/b.tar.gz"
      // gives "gz". A dotfile such as ".bashrc" has no extension and is rejected.
      std::string ext = fs::path(*p).extension().string();
      if (ext.empty()) c.reply->reject("Could not get file extension");
      else resolve(c, ext.substr(1));
    } else if (c.command == "is_absolute") {
      auto p = text_arg(c, "path");
      if (!p) return true;
      resolve(c, fs::path(*p).is_absolute());
    } else {
      return false;
    }
    return true;
  }
};

// ----------------------------------------------------------------------------

Json monitor_json(GdkMonitor* monitor) {
  // A missing monitor is answered as JSON null.
  if (!monitor) return nullptr;
  GdkRectangle g;
  gdk_monitor_get_geometry(monitor, &g);
  int scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  const char* connector = gdk_monitor_get_connector(monitor);
  // GDK geometry is in logical units; multiplying by the scale gives physical pixels. The work
  // area reuses the full geometry.
  Json size = {{"width", g.width * scale}, {"height", g.height * scale}};
  Json position = {{"x", g.x * scale}, {"y", g.y * scale}};
  // The name prefers the connector, then the model, then an empty string.
  return {{"name", connector ? connector : (model ? model : "")},
          {"size", size},
          {"position", position},
          {"workArea", {{"position", position}, {"size", size}}},
          {"scaleFactor", scale}};
}

Json all_monitors() {
  Json out = Json::array();
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  GListModel* monitors = gdk_display_get_monitors(display);
  // g_list_model_get_item returns a new reference, which is released after each monitor is
  // converted.
  for (guint i = 0; i < g_list_model_get_n_items(monitors); ++i) {
    auto* m = GDK_MONITOR(g_list_model_get_item(monitors, i));
    out.push_back(monitor_json(m));
    g_object_unref(m);
  }
  return out;
}

GdkMonitor* monitor_of(Window& w) {
  GdkDisplay* display = gdk_display_get_default();
  // Returns null while the window has no display or surface, and monitor_json then answers null.
  if (!display || !w.gtk_window()) return nullptr;
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(w.gtk_window()));
  if (!surface) return nullptr;
  return gdk_display_get_monitor_at_surface(display, surface);
}

int scale_of(Window& w) {
  // A window without a GTK window counts as scale 1.
  if (!w.gtk_window()) return 1;
  return gtk_widget_get_scale_factor(GTK_WIDGET(w.gtk_window()));
}

class WindowPlugin : public Plugin {
 public:
  std::string name() const override { return "window"; }
  bool handle(PluginCall& c) override {
    static const char* const kKnown[] = {
        "available_monitors", "close", "current_monitor", "cursor_position", "destroy", "get_all_windows",
        "hide", "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top",
        "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable",
        "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible",
        "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "scale_factor",
        "start_dragging", "theme", "title"};
    // Unknown commands return false before target_window runs, because target_window can reject
    // the call and would answer a command this plugin does not own.
    if (std::find(std::begin(kKnown), std::end(kKnown), c.command) == std::end(kKnown)) return false;
    if (c.command == "available_monitors") {
      resolve(c, all_monitors());
      return true;
    }
    // Both commands answer the first monitor in the display's list, or null when there are none.
    if (c.command == "primary_monitor" || c.command == "monitor_from_point") {
      Json all = all_monitors();
      resolve(c, all.empty() ? Json(nullptr) : all[0]);
      return true;
    }
    if (c.command == "get_all_windows") {
      Json labels = Json::array();
      for (Window* w : c.app.windows()) labels.push_back(w->label());
      resolve(c, labels);
      return true;
    }
    // Every command below acts on one window; when the label names none, the call has been
    // rejected and true is still returned.
    Window* w = target_window(c);
    if (!w) return true;
    const auto& s = w->settings();
    GtkWindow* gw = w->gtk_window();
    if (c.command == "close") {
      // The answer is sent before the close request, so the page hears back even if the window
      // then goes away.
      c.reply->resolve("null");
      w->request_close();
    } else if (c.command == "destroy") {
      c.reply->resolve("null");
      // After the answer has reached the page.
      std::string label = w->label();
      App* app = &c.app;
      // The window is looked up again by label when the task runs, so a window already gone by
      // then is skipped.
      app->run_on_main_thread([app, label] {
        if (Window* target = app->get_window(label)) target->destroy();
      });
    } else if (c.command == "hide") {
      w->hide();
      c.reply->resolve("null");
    } else if (c.command == "start_dragging") {
      w->start_dragging();
      c.reply->resolve("null");
    } else if (c.command == "internal_toggle_maximize") {
      w->toggle_maximize();
      c.reply->resolve("null");
    } else if (c.command == "current_monitor") {
      resolve(c, monitor_json(monitor_of(*w)));
    } else if (c.command == "cursor_position") {
      double x = 0, y = 0;
      GdkDisplay* display = gdk_display_get_default();
      GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      GdkSurface* surface = gw ? gtk_native_get_surface(GTK_NATIVE(gw)) : nullptr;
      // The position is relative to the window's surface and stays 0,0 without a pointer or
      // surface; it is scaled like the sizes.
      if (pointer && surface) gdk_surface_get_device_position(surface, pointer, &x, &y, nullptr);
      int scale = scale_of(*w);
      resolve(c, {{"x", x * scale}, {"y", y * scale}});
    } else if (c.command == "inner_position" || c.command == "outer_position") {
      // GTK 4 does not tell a program where its window lies.
      resolve(c, {{"x", 0}, {"y", 0}});
    } else if (c.command == "inner_size" || c.command == "outer_size") {
      int scale = scale_of(*w);
      int width = 0, height = 0;
      // inner_size measures the web view and falls back to the GTK window when there is none;
      // outer_size always measures the GTK window.
      if (c.command == "inner_size" && w->web_view()) {
        width = gtk_widget_get_width(GTK_WIDGET(w->web_view()));
        height = gtk_widget_get_height(GTK_WIDGET(w->web_view()));
      } else if (gw) {
        width = gtk_widget_get_width(GTK_WIDGET(gw));
        height = gtk_widget_get_height(GTK_WIDGET(gw));
      }
      resolve(c, {{"width", width * scale}, {"height", height * scale}});
    } else if (c.command == "is_always_on_top") {
      resolve(c, s.always_on_top);
    } else if (c.command == "is_closable") {
      resolve(c, s.closable);
    } else if (c.command == "is_decorated") {
      resolve(c, gw && gtk_window_get_decorated(gw));
    } else if (c.command == "is_enabled") {
      resolve(c, gw && gtk_widget_get_sensitive(GTK_WIDGET(gw)));
    } else if (c.command == "is_focused") {
      resolve(c, w->is_focused());
    } else if (c.command == "is_fullscreen") {
      resolve(c, gw && gtk_window_is_fullscreen(gw));
    } else if (c.command == "is_maximizable") {
      // A window counts as maximizable only when it is also resizable.
      resolve(c, s.maximizable && s.resizable);
    } else if (c.command == "is_maximized") {
      resolve(c, w->is_maximized());
    } else if (c.command == "is_minimizable") {
      resolve(c, s.minimizable);
    } else if (c.command == "is_minimized") {
      resolve(c, w->is_minimized());
    } else if (c.command == "is_resizable") {
      resolve(c, gw && gtk_window_get_resizable(gw));
    } else if (c.command == "is_visible") {
      resolve(c, w->is_visible());
    } else if (c.command == "scale_factor") {
      // Converted to double so the answer is a JSON floating-point number.
      resolve(c, static_cast<double>(scale_of(*w)));
    } else if (c.command == "theme") {
      gboolean dark = FALSE;
      // Answers from GTK's application-wide dark-theme preference rather than from this window.
      g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
      resolve(c, dark ? "dark" : "light");
    } else if (c.command == "title") {
      // A window without a title, or without a GTK window, answers an empty string.
      const char* t = gw ? gtk_window_get_title(gw) : nullptr;
      resolve(c, t ? t : "");
    }
    return true;
  }
};

// ----------------------------------------------------------------------------

bool valid_event_name(const std::string& name) {
  // Only letters, digits, "-", "/", ":" and "_" are allowed: "app:ready" passes, while "my event"
  // and "" are rejected.
  if (name.empty()) return false;
  for (char ch : name) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
              ch == '-' || ch == '/' || ch == ':' || ch == '_';
    if (!ok) return false;
  }
  return true;
}

// Null gives a default-constructed EventTarget, and "Any" gives the same. A string or a Window,
// Webview or WebviewWindow object with a label gives a window target; anything else is nullopt.
std::optional<EventTarget> parse_target(const Json& t) {
  EventTarget target;
  if (t.is_null()) return target;
  if (t.is_string()) {
    target.kind = EventTarget::Kind::Window;
    target.label = t.get<std::string>();
    return target;
  }
  if (!t.is_object() || !t.contains("kind") || !t["kind"].is_string()) return std::nullopt;
  std::string kind = t["kind"].get<std::string>();
  if (kind == "Any") return target;
  if ((kind == "Window" || kind == "Webview" || kind == "WebviewWindow") && t.contains("label") &&
      t["label"].is_string()) {
    target.kind = EventTarget::Kind::Window;
    target.label = t["label"].get<std::string>();
    return target;
  }
  return std::nullopt;
}

class EventPlugin : public Plugin {
 public:
  std::string name() const override { return "event"; }
  bool handle(PluginCall& c) override {
    // The event name is read and checked once for all four commands before they branch.
    if (c.command != "listen" && c.command != "unlisten" && c.command != "emit" && c.command != "emit_to") {
      return false;
    }
    auto event = text_arg(c, "event");
    if (!event) return true;
    if (!valid_event_name(*event)) {
      c.reply->reject("invalid event name: " + *event);
      return true;
    }
    if (c.command == "listen") {
      auto target = parse_target(c.args.value("target", Json(nullptr)));
      if (!target) {
        c.reply->reject("invalid args `target` for command `listen`");
        return true;
      }
      // The handler must be a channel reference; a missing or malformed one rejects the listen
      // call.
      const auto channel = channel_reference_id(c.args.value("handler", Json(nullptr)));
      if (!channel) {
        c.reply->reject("invalid args `handler` for command `listen`: expected a channel");
        return true;
      }
      // The answer is whatever App::listen returns, which the page later passes back as eventId.
      resolve(c, c.app.listen(*event, *target, c.window, *channel));
    } else if (c.command == "unlisten") {
      const Json id = c.args.value("eventId", Json(nullptr));
      if (!id.is_number_unsigned()) {
        c.reply->reject("invalid args `eventId` for command `unlisten`: expected a number");
        return true;
      }
      // The cast keeps only the low 32 bits, so 2^32+5 unlistens id 5.
      c.app.unlisten(*event, static_cast<std::uint32_t>(id.get<std::uint64_t>()));
      c.reply->resolve("null");
    } else if (c.command == "emit") {
      c.app.emit(*event, c.args.value("payload", Json(nullptr)));
      c.reply->resolve("null");
    } else {
      auto target = parse_target(c.args.value("target", Json(nullptr)));
      if (!target) {
        c.reply->reject("invalid args `target` for command `emit_to`");
        return true;
      }
      std::optional<std::string> label;
      if (target->kind == EventTarget::Kind::Window) label = target->label;
      // A non-window target passes no label, so emit_to then behaves like emit.
      c.app.emit(*event, c.args.value("payload", Json(nullptr)), label);
      c.reply->resolve("null");
    }
    return true;
  }
};

// ----------------------------------------------------------------------------

class WebviewPlugin : public Plugin {
 public:
  std::string name() const override { return "webview"; }
  bool handle(PluginCall& c) override {
    if (c.command == "get_all_webviews") {
      Json out = Json::array();
      // Each window carries one web view, so its label serves as both the webview label and the
      // window label.
      for (Window* w : c.app.windows()) out.push_back({{"label", w->label()}, {"windowLabel", w->label()}});
      resolve(c, out);
    } else if (c.command == "webview_position") {
      // Always 0,0, for the same reason as the window's position commands.
      resolve(c, {{"x", 0}, {"y", 0}});
    } else if (c.command == "webview_size") {
      Window* w = target_window(c);
      if (!w) return true;
      int scale = scale_of(*w);
      // Measured like the window's inner_size and scaled to physical pixels; a window without a
      // web view answers 0 by 0.
      int width = w->web_view() ? gtk_widget_get_width(GTK_WIDGET(w->web_view())) : 0;
      int height = w->web_view() ? gtk_widget_get_height(GTK_WIDGET(w->web_view())) : 0;
      resolve(c, {{"width", width * scale}, {"height", height * scale}});
    } else if (c.command == "internal_toggle_devtools") {
      // This build has no web inspector.
      c.reply->resolve("null");
    } else {
      return false;
    }
    return true;
  }
};

}  // namespace

// Each plugin returns false for commands outside its group, so every call is answered by at most
// one of these.
std::vector<std::unique_ptr<Plugin>> builtin_plugins() {
  std::vector<std::unique_ptr<Plugin>> out;
  out.push_back(std::make_unique<AppPlugin>());
  out.push_back(std::make_unique<EventPlugin>());
  out.push_back(std::make_unique<PathPlugin>());
  out.push_back(std::make_unique<WebviewPlugin>());
  out.push_back(std::make_unique<WindowPlugin>());
  return out;
}

}  // namespace corlumo::shell
