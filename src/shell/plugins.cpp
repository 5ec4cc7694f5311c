/*
 * Holds the shell's built-in plugins. Each reports its name, and those that take commands override
 * handle(PluginCall&). handle returns false for a command the plugin does not know, and true once
 * it has answered through c.reply or arranged a later answer. Dialog replies arrive from GTK
 * "response" handlers, which own a heap record holding the reply and free it themselves. System
 * reports are gathered in a runtime::spawn task and answered from there. The app_config plugin
 * only supplies an init script, and the factories at the end hand each plugin out as a unique_ptr.
 */
#include "shell/plugins.hpp"

#include <gtk/gtk.h>

#include <string_view>

#include "commands/decode.hpp"
#include "commands/system_report.hpp"
#include "platform/runtime/runtime.hpp"

namespace corlumo::shell {

// Script text that sets window.os and defines byOs, which returns its second argument whatever the
// first is.
const std::string_view kAppConfigScript =
    "\n"
    "                window.os = \"mac\";\n"
    "                window.byOs = function byOs(win, mac) {\n"
    "                    return mac;\n"
    "                }\n"
    "            ";

namespace {

// Compact single-line JSON with non-ASCII left as UTF-8; invalid UTF-8 is replaced instead of
// making dump throw.
std::string dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// On a missing or non-string argument the call is already rejected, so callers return true for a
// nullopt.
std::optional<std::string> text_arg(PluginCall& c, const char* key) {
  if (!c.args.contains(key) || !c.args[key].is_string()) {
    c.reply->reject("invalid args `" + std::string(key) + "` for command `" + c.command +
                    "`: expected a string");
    return std::nullopt;
  }
  return c.args[key].get<std::string>();
}

// ----------------------------------------------------------------------------

class AppConfigPlugin : public Plugin {
 public:
  std::string name() const override { return "app_config"; }
  std::optional<std::string> init_script() const override { return std::string(kAppConfigScript); }
};

// ----------------------------------------------------------------------------

class ClipboardPlugin : public Plugin {
 public:
  std::string name() const override { return "clipboard-manager"; }
  bool handle(PluginCall& c) override {
    // Any other clipboard command is left to whoever asks next.
    if (c.command != "write_text") return false;
    auto text = text_arg(c, "text");
    if (!text) return true;
    GdkDisplay* display = gdk_display_get_default();
    // There may be no default display, for instance when GDK has none open.
    if (!display) {
      c.reply->reject("no clipboard on this display");
      return true;
    }
    gdk_clipboard_set_text(gdk_display_get_clipboard(display), text->c_str());
    // The clipboard call reports no failure, so the answer is always null.
    c.reply->resolve("null");
    return true;
  }
};

// ----------------------------------------------------------------------------

// What ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+ accepts, checked by hand:
// a regular-expression engine that backtracks recursively runs out of stack
// on a long address.
bool openable_address(std::string_view text) {
  auto word = [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
  };
  for (std::string_view prefix : {"mailto:", "tel:", "https://", "http://"}) {
    if (text.substr(0, prefix.size()) != prefix) continue;
    // At least one word character, then at least one character of any kind
    // but a line break: the character right after the first word character
    // decides, since word characters are no line breaks.
    const std::size_t n = prefix.size();
    // For example, "tel:1" is too short, while "tel:12" passes because '2' is neither '\n' nor
    // '\r'.
    return text.size() >= n + 2 && word(text[n]) && text[n + 1] != '\n' && text[n + 1] != '\r';
  }
  return false;
}

// Opens addresses in the system browser. Only web, mail and telephone
// addresses are opened; no program may be executed (the program scope of
// the manifest is empty).
class ShellPlugin : public Plugin {
 public:
  std::string name() const override { return "shell"; }
  bool handle(PluginCall& c) override {
    // Always refused, naming the program (empty when missing or not a string) in the message.
    if (c.command == "execute") {
      std::string program = c.args.contains("program") && c.args["program"].is_string()
                                ? c.args["program"].get<std::string>()
                                : std::string();
      c.reply->reject("program not allowed on the configured shell scope: " + program);
      return true;
    }
    if (c.command != "open") return false;
    auto path = text_arg(c, "path");
    if (!path) return true;
    if (path->find('\0') != std::string::npos) {
      // The opener would see the address cut short at the NUL byte.
      c.reply->reject("invalid args `path` for command `open`: the address holds a NUL byte");
      return true;
    }
    // Any non-null "with" is refused; only the desktop's own opener is used.
    if (c.args.contains("with") && !c.args["with"].is_null()) {
      c.reply->reject("opening with a chosen program is not allowed");
      return true;
    }
    if (!openable_address(*path)) {
      // The message quotes the pattern that openable_address checks.
      c.reply->reject("Scoped command argument at position 0 was found, but failed regex validation " +
                      std::string(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)"));
      return true;
    }
    // The browser opener of this desktop, run by name, the address as its one
    // argument; no shell is involved.
    gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(path->c_str()), nullptr};
    GError* error = nullptr;
    // Success means the opener started, not that the address opened: the call resolves without
    // waiting for the child.
    if (!g_spawn_async(nullptr, argv, nullptr,
                       static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                                G_SPAWN_STDERR_TO_DEV_NULL),
                       nullptr, nullptr, nullptr, &error)) {
      std::string message = error ? error->message : "cannot start the browser";
      // The error is freed only after its message has been copied into a std::string.
      if (error) g_error_free(error);
      c.reply->reject("failed to open " + *path + ": " + message);
      return true;
    }
    c.reply->resolve("null");
    return true;
  }
};

// ----------------------------------------------------------------------------

class DialogPlugin : public Plugin {
 public:
  std::string name() const override { return "dialog"; }
  bool handle(PluginCall& c) override {
    // The three message commands share one dialog and differ in their buttons and answer.
    if (c.command == "message" || c.command == "ask" || c.command == "confirm") {
      message_dialog(c);
      return true;
    }
    if (c.command == "open" || c.command == "save") {
      file_dialog(c);
      return true;
    }
    return false;
  }

 private:
  // The fallback also applies when the value is present but not a string.
  static std::string opt_text(const Json& args, const char* key, std::string fallback) {
    return args.contains(key) && args[key].is_string() ? args[key].get<std::string>() : fallback;
  }

  // Outlives message_dialog so the response handler can answer; `boolean` picks a true/false
  // answer over null.
  struct Pending {
    ReplyPtr reply;
    bool boolean = false;
  };

  void message_dialog(PluginCall& c) {
    std::string message = opt_text(c.args, "message", "");
    std::string title = opt_text(c.args, "title", c.app.manifest().product_name);
    std::string kind = opt_text(c.args, "kind", "info");
    bool question = c.command != "message";
    // "warning" and "error" win over the question type, so an "ask" of kind "error" shows the
    // error icon.
    GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                          : kind == "error" ? GTK_MESSAGE_ERROR
                          : question        ? GTK_MESSAGE_QUESTION
                                            : GTK_MESSAGE_INFO;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkWidget* dialog = gtk_message_dialog_new(c.window.gtk_window(), GTK_DIALOG_MODAL, type,
                                               GTK_BUTTONS_NONE, "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
    if (c.command == "message") {
      gtk_dialog_add_button(GTK_DIALOG(dialog), opt_text(c.args, "okButtonLabel", "OK").c_str(), GTK_RESPONSE_OK);
    } else if (c.command == "ask") {
      gtk_dialog_add_button(GTK_DIALOG(dialog), opt_text(c.args, "noButtonLabel", "No").c_str(), GTK_RESPONSE_NO);
      gtk_dialog_add_button(GTK_DIALOG(dialog), opt_text(c.args, "yesButtonLabel", "Yes").c_str(), GTK_RESPONSE_YES);
    } else {
      gtk_dialog_add_button(GTK_DIALOG(dialog), opt_text(c.args, "cancelButtonLabel", "Cancel").c_str(),
                            GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(GTK_DIALOG(dialog), opt_text(c.args, "okButtonLabel", "OK").c_str(), GTK_RESPONSE_OK);
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    auto* pending = new Pending{c.reply, question};
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
                       auto* p = static_cast<Pending*>(data);
                       if (p->boolean) {
                         // YES or OK gives true; NO, CANCEL or any other response, such as closing
                         // the window, gives false.
                         p->reply->resolve(response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK ? "true"
                                                                                                       : "false");
                       } else {
                         p->reply->resolve("null");
                       }
                       delete p;
                       // The dialog is destroyed only after the reply has been sent.
                       gtk_window_destroy(GTK_WINDOW(d));
                     }),
                     pending);
    gtk_window_present(GTK_WINDOW(dialog));
  }

  void file_dialog(PluginCall& c) {
    // The settings come from "options" when present, or from the arguments themselves; a null
    // "options" means an empty object.
    const Json options = !c.args.contains("options")      ? c.args
                         : c.args["options"].is_null() ? Json::object()
                                                       : c.args["options"];
    auto flag = [&](const char* key) -> std::optional<bool> {
      // An absent or null flag is false; a non-boolean gives nullopt, which the check below
      // rejects.
      if (!options.contains(key) || options[key].is_null()) return false;
      if (!options[key].is_boolean()) return std::nullopt;
      return options[key].get<bool>();
    };
    const auto directory_flag = flag("directory");
    const auto multiple_flag = flag("multiple");
    // For a non-object options, both lookups find nothing and give false, so the object check is
    // what rejects it.
    if (!options.is_object() || !directory_flag || !multiple_flag) {
      c.reply->reject("invalid args `options` for command `" + c.command +
                      "`: expected an object with true or false in `directory` and `multiple`");
      return;
    }
    bool save = c.command == "save";
    bool directory = *directory_flag;
    // A save dialog never selects several files.
    bool multiple = !save && *multiple_flag;
    std::string title = opt_text(options, "title", save ? "Save" : "Open");
    // "save" beats "directory".
    GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(title.c_str(), c.window.gtk_window(), action, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
    if (options.contains("defaultPath") && options["defaultPath"].is_string()) {
      std::string def = options["defaultPath"].get<std::string>();
      // For saving, the default path is split: "/tmp/notes.txt" sets the folder "/tmp" and the
      // name "notes.txt". Opening treats the whole path as the folder.
      if (save) {
        GFile* f = g_file_new_for_path(def.c_str());
        GFile* parent = g_file_get_parent(f);
        if (parent) {
          gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), parent, nullptr);
          g_object_unref(parent);
        }
        char* base = g_file_get_basename(f);
        if (base) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), base);
        g_free(base);
        g_object_unref(f);
      } else {
        GFile* f = g_file_new_for_path(def.c_str());
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), f, nullptr);
        g_object_unref(f);
      }
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    struct FilePending {
      ReplyPtr reply;
      bool multiple;
    };
    // Freed in the response handler, together with the chooser.
    auto* pending = new FilePending{c.reply, multiple};
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer data) {
                       auto* p = static_cast<FilePending*>(data);
                       G_GNUC_BEGIN_IGNORE_DEPRECATIONS
                       if (response != GTK_RESPONSE_ACCEPT) {
                         p->reply->resolve("null");
                       } else {
                         GListModel* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(d));
                         Json paths = Json::array();
                         for (guint i = 0; i < g_list_model_get_n_items(files); ++i) {
                           auto* f = G_FILE(g_list_model_get_item(files, i));
                           char* path = g_file_get_path(f);
                           // A file with no local path is skipped, so a single-file answer may end
                           // up null.
                           if (path) paths.push_back(path);
                           g_free(path);
                           g_object_unref(f);
                         }
                         g_object_unref(files);
                         // Multiple selection answers an array of paths, even when it is empty;
                         // otherwise the first path, or null.
                         if (p->multiple) p->reply->resolve(dump(paths));
                         else p->reply->resolve(paths.empty() ? "null" : dump(paths[0]));
                       }
                       G_GNUC_END_IGNORE_DEPRECATIONS
                       delete p;
                       // Drops the reference from gtk_file_chooser_native_new; nothing else holds
                       // the chooser.
                       g_object_unref(d);
                     }),
                     pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }
};

// ----------------------------------------------------------------------------

class SystemInfoPlugin : public Plugin {
 public:
  std::string name() const override { return "system-info"; }
  bool handle(PluginCall& c) override {
    static const char* const kKnown[] = {
        "all_sys_info", "batteries", "components", "cpu_count", "cpu_info", "cpus", "disks", "hostname",
        "kernel_version", "memory_info", "name", "networks", "os_version", "processes", "refresh_all",
        "refresh_cpu", "refresh_memory", "refresh_processes", "static_info", "total_memory", "total_swap",
        "used_memory", "used_swap"};
    // Commands outside the list are not this plugin's and return false.
    if (std::find(std::begin(kKnown), std::end(kKnown), c.command) == std::end(kKnown)) return false;
    const std::string cmd = c.command;
    // Refresh commands are accepted but do nothing, since every query reads the system again.
    if (cmd.rfind("refresh_", 0) == 0) {
      c.reply->resolve("null");  // every query reads the system afresh
      return true;
    }
    if (cmd == "processes") {
      c.reply->reject("Command plugin:system-info|processes is not available in this shell");
      return true;
    }
    if (cmd == "batteries") {
      c.reply->resolve("[]");
      return true;
    }
    // The report can take a while: gather it off the main thread.
    ReplyPtr reply = c.reply;
    // The task captures the reply and the command by value, so it never touches `c` after handle
    // returns.
    runtime::spawn([reply, cmd] {
      auto json = to_json(collect_system_report());
      if (!json.ok()) {
        reply->reject(json.error());
        return;
      }
      const OrderedJson& r = json.value();
      // Builds an object of the listed keys in the given order, with null for keys the report
      // lacks.
      auto pick = [&](std::initializer_list<const char*> keys) {
        OrderedJson o = OrderedJson::object();
        for (const char* k : keys) o[k] = r.contains(k) ? r[k] : OrderedJson(nullptr);
        return o;
      };
      OrderedJson out;
      if (cmd == "all_sys_info") out = r;
      else if (cmd == "cpu_count") out = r.contains("cpus") ? r["cpus"].size() : 0;
      else if (cmd == "cpu_info") out = OrderedJson{{"cpus", r.value("cpus", OrderedJson::array())},
                                                     {"cpu_count", r.contains("cpus") ? r["cpus"].size() : 0}};
      else if (cmd == "memory_info") out = pick({"total_memory", "used_memory", "total_swap", "used_swap"});
      else if (cmd == "static_info") out = pick({"hostname", "kernel_version", "os_version", "name"});
      else out = r.contains(cmd) ? r[cmd] : OrderedJson(nullptr);
      // The same writer as get_system_info's: floats in their shortest text.
      answer_json(*reply, out);
    });
    // Returns at once; the answer arrives from the task.
    return true;
  }
};

}  // namespace

// Each call returns a new plugin object owned by the caller.
std::unique_ptr<Plugin> make_clipboard_plugin() { return std::make_unique<ClipboardPlugin>(); }
std::unique_ptr<Plugin> make_shell_plugin() { return std::make_unique<ShellPlugin>(); }
std::unique_ptr<Plugin> make_dialog_plugin() { return std::make_unique<DialogPlugin>(); }
std::unique_ptr<Plugin> make_system_info_plugin() { return std::make_unique<SystemInfoPlugin>(); }
std::unique_ptr<Plugin> make_app_config_plugin() { return std::make_unique<AppConfigPlugin>(); }

}  // namespace corlumo::shell
