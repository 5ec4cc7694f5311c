// The plugins that start-up adds to the shell, in this order: single instance
// (single_instance.hpp), clipboard, shell commands, dialogs, HTTP requests,
// upload/download, system information, and the program's own app_config.
#pragma once

#include <memory>
#include <string_view>

#include "shell/app.hpp"

namespace corlumo::shell {

// The start-up script of app_config: defines window.os and window.byOs before
// the page's own scripts run.
extern const std::string_view kAppConfigScript;

std::unique_ptr<Plugin> make_clipboard_plugin();     // "clipboard-manager"
std::unique_ptr<Plugin> make_shell_plugin();         // "shell": open, execute
std::unique_ptr<Plugin> make_dialog_plugin();        // "dialog"
std::unique_ptr<Plugin> make_http_plugin();          // "http"
std::unique_ptr<Plugin> make_upload_plugin();        // "upload"
std::unique_ptr<Plugin> make_system_info_plugin();   // "system-info"
std::unique_ptr<Plugin> make_app_config_plugin();    // no commands

}  // namespace corlumo::shell
