// The compiled-in application manifest: identity, the windows and their
// settings, security, build and bundle settings, the default window icon, the
// grant of the page's plugin commands and the embedded asset table.
//
// Every value is a constant of the build. The build generates `build_context`
// (tools/manifest-gen) from manifest/ and the page's build output.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/assets.hpp"

namespace corlumo::shell {

struct LogicalPosition {
  double x = 0.0;
  double y = 0.0;
};

// Every setting of one window, in the order in which the shell declares them.
// The defaults are the shell's own; the manifest overrides what it sets.
struct WindowSettings {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html";
  std::optional<std::string> user_agent;
  bool drag_drop_enabled = true;
  bool center = false;
  std::optional<double> x;
  std::optional<double> y;
  double width = 800.0;
  double height = 600.0;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<bool> prevent_overflow;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  std::string title = "";
  bool fullscreen = false;
  bool focus = true;
  bool focusable = true;
  bool transparent = false;
  bool maximized = false;
  bool visible = true;
  bool decorations = true;
  bool always_on_bottom = false;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  std::optional<std::string> window_class_name;
  std::optional<std::string> theme;                 // "light", "dark" or none
  std::string title_bar_style = "visible";          // "visible", "transparent", "overlay"
  std::optional<LogicalPosition> traffic_light_position;
  bool hidden_title = false;
  bool accept_first_mouse = false;
  std::optional<std::string> tabbing_identifier;
  std::optional<std::string> additional_browser_args;
  bool shadow = true;
  std::optional<std::string> window_effects;
  bool incognito = false;
  std::optional<std::string> parent;
  std::optional<std::string> proxy_url;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  std::optional<bool> devtools;
  std::optional<std::string> background_color;
  std::optional<std::string> background_throttling;
  bool scripts_disabled = false;
  bool allow_link_preview = true;
  bool disable_input_accessory_view = false;
};

struct SecuritySettings {
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  bool freeze_prototype = false;
  std::vector<std::string> headers;          // extra response headers: none
  std::string pattern = "brownfield";        // no isolation layer
  std::vector<std::string> capabilities;     // none: the grant is the only permission data
  bool asset_protocol_enabled = false;
  bool global_api_object = false;
  bool private_window_api = false;
};

struct BuildSettings {
  std::string frontend_dist;
  std::string dev_url;
  std::optional<std::string> before_dev_command;
  std::optional<std::string> before_build_command;
  std::optional<std::string> before_bundle_command;
  std::vector<std::string> features;
  std::vector<std::string> additional_watch_folders;
};

struct BundleSettings {
  std::vector<std::string> icons;
  std::vector<std::string> external_programs;
  std::optional<std::string> publisher;
  std::optional<std::string> homepage;
  std::optional<std::string> copyright;
  std::optional<std::string> license;
  std::optional<std::string> category;
  std::optional<std::string> short_description;
  std::optional<std::string> long_description;
  std::vector<std::string> file_associations;
  std::vector<std::string> resources;
};

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
};

// Raw RGBA pixels, 8 bits per channel, rows top to bottom.
struct Icon {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// One grant of a plugin command. `windows` and `webviews` are patterns in
// which "*" matches any run of characters.
struct CommandGrant {
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  bool local_origin = true;        // only the application's own pages
  std::optional<std::uint32_t> scope;  // index into Grant::scopes, from 1
};

struct UrlScope {
  std::vector<std::string> allow;  // URL patterns
  std::vector<std::string> deny;
};

struct GrantEntry {
  std::string command;  // "plugin:<plugin>|<command>"
  std::vector<CommandGrant> grants;
};

struct Grant {
  std::vector<GrantEntry> allowed;   // sorted by command in byte order
  std::vector<UrlScope> scopes;      // scope n is scopes[n - 1]
};

struct ApplicationManifest {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSettings> windows;
  SecuritySettings security;
  BuildSettings build;
  BundleSettings bundle;
  nlohmann::json plugins = nlohmann::json::object();
  PackageInfo package;
  Icon default_window_icon;
  std::optional<Icon> app_icon;
  Grant grant;
  AssetTable assets;
  std::optional<std::string> plugin_global_script;
};

}  // namespace corlumo::shell

namespace corlumo {

// The application's manifest, generated at build time.
shell::ApplicationManifest build_context();

}  // namespace corlumo
