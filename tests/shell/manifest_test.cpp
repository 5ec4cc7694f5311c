#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "shell/acl.hpp"
#include "shell/manifest.hpp"
#include "shell/plugins.hpp"

namespace corlumo::shell {
namespace {

const ApplicationManifest& manifest() {
  static const ApplicationManifest m = build_context();
  return m;
}

TEST(Manifest, IdentityAndPackage) {
  const auto& m = manifest();
  EXPECT_EQ(m.product_name, "Corlumo Installer");
  EXPECT_EQ(m.version, "0.1.3");
  EXPECT_EQ(m.package.name, "Corlumo Installer");
  EXPECT_EQ(m.package.version.major, 0u);
  EXPECT_EQ(m.package.version.minor, 1u);
  EXPECT_EQ(m.package.version.patch, 3u);
  EXPECT_EQ(m.identifier.size(), 30u);
  EXPECT_NE(m.identifier.find(".corlumo.installer"), std::string::npos);
  EXPECT_TRUE(m.plugins.is_object() && m.plugins.empty());
  EXPECT_FALSE(m.app_icon.has_value());
  EXPECT_FALSE(m.plugin_global_script.has_value());
}

TEST(Manifest, TheWindowMain) {
  ASSERT_EQ(manifest().windows.size(), 1u);
  const WindowSettings& w = manifest().windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_TRUE(w.create);
  EXPECT_EQ(w.url, "index.html");
  EXPECT_TRUE(w.center);
  EXPECT_EQ(w.width, 600.0);
  EXPECT_EQ(w.height, 400.0);
  EXPECT_FALSE(w.resizable);
  EXPECT_TRUE(w.maximizable);
  EXPECT_TRUE(w.minimizable);
  EXPECT_FALSE(w.closable);
  EXPECT_EQ(w.title, "Installer");
  EXPECT_TRUE(w.focus);
  EXPECT_TRUE(w.visible);
  EXPECT_TRUE(w.decorations);
  EXPECT_EQ(w.title_bar_style, "overlay");
  ASSERT_TRUE(w.traffic_light_position.has_value());
  EXPECT_EQ(w.traffic_light_position->x, 0.0);
  EXPECT_EQ(w.traffic_light_position->y, 500.0);
  EXPECT_TRUE(w.hidden_title);
  EXPECT_FALSE(w.accept_first_mouse);
  EXPECT_TRUE(w.shadow);
  EXPECT_FALSE(w.incognito);
  EXPECT_FALSE(w.zoom_hotkeys_enabled);
  EXPECT_FALSE(w.devtools.has_value());
  EXPECT_FALSE(w.scripts_disabled);
  EXPECT_TRUE(w.allow_link_preview);
  EXPECT_FALSE(w.proxy_url.has_value());
  EXPECT_FALSE(w.user_agent.has_value());
}

TEST(Manifest, SecurityBuildAndBundle) {
  const auto& m = manifest();
  EXPECT_FALSE(m.security.csp.has_value());
  EXPECT_FALSE(m.security.dev_csp.has_value());
  EXPECT_TRUE(m.security.capabilities.empty());
  EXPECT_FALSE(m.security.asset_protocol_enabled);
  EXPECT_FALSE(m.security.global_api_object);
  EXPECT_EQ(m.build.frontend_dist, "../dist");
  EXPECT_EQ(m.build.dev_url, "http://localhost:1420/");
  EXPECT_EQ(m.bundle.icons, (std::vector<std::string>{"../products/cl-vsq/icon.png", "../products/cl-vsq/icon.icns",
                                                      "../products/cl-vsq/icon.ico"}));
  EXPECT_EQ(m.bundle.external_programs, std::vector<std::string>{"bin/7z"});
}

TEST(Manifest, DefaultWindowIconIsTheFirstBundleIconDecoded) {
  const Icon& icon = manifest().default_window_icon;
  EXPECT_EQ(icon.width, 513u);
  EXPECT_EQ(icon.height, 512u);
  EXPECT_EQ(icon.rgba.size(), 1050624u);
  // The corner of the icon is transparent, its middle opaque.
  EXPECT_EQ(icon.rgba[3], 0);
  std::size_t middle = (256 * 513 + 100) * 4;
  EXPECT_EQ(icon.rgba[middle + 3], 255);
}

TEST(Manifest, EveryPageAssetIsEmbedded) {
  const auto& t = manifest().assets;
  ASSERT_NE(t.get("/index.html"), nullptr);
  std::size_t scripts = 0;
  for (const auto& e : t.all()) {
    EXPECT_EQ(t.get(e.key), &e);
    if (e.key.size() > 3 && e.key.substr(e.key.size() - 3) == ".js") ++scripts;
  }
  EXPECT_EQ(t.global_hashes.size(), scripts);
}

TEST(Grant, TheGrantedCommands) {
  const Grant& g = manifest().grant;
  EXPECT_EQ(g.allowed.size(), 127u);
  EXPECT_TRUE(std::is_sorted(g.allowed.begin(), g.allowed.end(),
                             [](const GrantEntry& a, const GrantEntry& b) { return a.command < b.command; }));
  std::map<std::string, int> per_plugin;
  for (const auto& e : g.allowed) {
    ASSERT_EQ(e.command.rfind("plugin:", 0), 0u);
    per_plugin[e.command.substr(7, e.command.find('|') - 7)]++;
    for (const auto& grant : e.grants) {
      EXPECT_EQ(grant.windows, std::vector<std::string>{"main"}) << e.command;
      EXPECT_TRUE(grant.webviews.empty());
      EXPECT_TRUE(grant.local_origin);
    }
  }
  const std::map<std::string, int> expected = {
      {"app", 5},   {"clipboard-manager", 1}, {"dialog", 5}, {"event", 4},   {"http", 4},
      {"image", 5}, {"menu", 22},             {"path", 8},   {"resources", 1}, {"shell", 2},
      {"system-info", 23}, {"tray", 11},      {"upload", 2}, {"webview", 4}, {"window", 30}};
  EXPECT_EQ(per_plugin, expected);
}

TEST(Grant, HttpCommandsCarryTheirScopeInTheThirdGrant) {
  const Grant& g = manifest().grant;
  const std::map<std::string, std::uint32_t> scopes = {{"plugin:http|fetch", 1},
                                                       {"plugin:http|fetch_cancel", 2},
                                                       {"plugin:http|fetch_read_body", 3},
                                                       {"plugin:http|fetch_send", 4}};
  for (const auto& e : g.allowed) {
    auto it = scopes.find(e.command);
    if (it != scopes.end()) {
      ASSERT_EQ(e.grants.size(), 3u) << e.command;
      EXPECT_FALSE(e.grants[0].scope.has_value());
      EXPECT_FALSE(e.grants[1].scope.has_value());
      EXPECT_EQ(e.grants[2].scope, it->second);
    } else if (e.command == "plugin:system-info|all_sys_info") {
      ASSERT_EQ(e.grants.size(), 2u);
      EXPECT_FALSE(e.grants[0].scope || e.grants[1].scope);
    } else {
      EXPECT_EQ(e.grants.size(), 1u) << e.command;
    }
  }
  ASSERT_EQ(g.scopes.size(), 4u);
  for (const auto& s : g.scopes) {
    EXPECT_EQ(s.allow, (std::vector<std::string>{"https://*/*", "https://*:*/*", "http://*/*", "http://*:*/*"}));
    EXPECT_TRUE(s.deny.empty());
  }
}

TEST(Grant, WhoMayCallWhat) {
  const Grant& g = manifest().grant;
  struct Case {
    const char* command;
    const char* window;
    bool local;
    bool allowed;
  };
  const Case cases[] = {
      {"plugin:window|close", "main", true, true},
      {"plugin:window|start_dragging", "main", true, true},
      {"plugin:path|resolve_directory", "main", true, true},
      {"plugin:http|fetch", "main", true, true},
      {"plugin:window|minimize", "main", true, false},
      {"plugin:window|set_focus", "main", true, false},
      {"plugin:webview|set_webview_zoom", "main", true, false},
      {"plugin:shell|spawn", "main", true, false},
      {"plugin:window|close", "other", true, false},
      {"plugin:app|version", "mainx", true, false},
      {"plugin:app|version", "main", false, false},
      {"plugin:Window|close", "main", true, false},
      {"get_env", "main", true, false},  // not a plugin command: never in the grant
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_command(g, c.command, c.window, c.window, c.local).allowed, c.allowed)
        << c.command << " from " << c.window;
  }
  EXPECT_EQ(not_allowed_text("plugin:window|minimize"), "Command plugin:window|minimize not allowed by ACL");
  EXPECT_EQ(check_command(g, "plugin:http|fetch", "main", "main", true).scopes.size(), 1u);
}

TEST(Grant, UrlScopeAdmitsHttpAndHttpsOnly) {
  const Grant& g = manifest().grant;
  std::vector<const UrlScope*> scopes = {&g.scopes[0]};
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://download.example.com/latest-mac.yml", true},
      {"https://download.example.com:8443/latest-mac.yml", true},
      {"http://127.0.0.1/x", true},
      {"http://127.0.0.1:8080/x?y=1", true},
      {"https://example.com", true},
      {"file:///etc/passwd", false},
      {"ftp://example.com/x", false},
      {"javascript:alert(1)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(url_in_scopes(scopes, c.url), c.allowed) << c.url;
  EXPECT_FALSE(url_in_scopes({}, "https://example.com/"));
}

TEST(Patterns, Globs) {
  EXPECT_TRUE(pattern_matches("main", "main"));
  EXPECT_FALSE(pattern_matches("main", "main2"));
  EXPECT_TRUE(pattern_matches("*", ""));
  EXPECT_TRUE(pattern_matches("ma*", "main"));
  EXPECT_TRUE(pattern_matches("*a*n", "main"));
  EXPECT_FALSE(pattern_matches("*x*", "main"));
}

TEST(AppConfig, TheStartUpScriptText) {
  const std::string expected = "\n" + std::string(16, ' ') + "window.os = \"mac\";\n" + std::string(16, ' ') +
                               "window.byOs = function byOs(win, mac) {\n" + std::string(20, ' ') +
                               "return mac;\n" + std::string(16, ' ') + "}\n" + std::string(12, ' ');
  EXPECT_EQ(kAppConfigScript, expected);
  EXPECT_EQ(kAppConfigScript.size(), 154u);
  EXPECT_EQ(make_app_config_plugin()->init_script(), std::optional<std::string>(expected));
}

}  // namespace
}  // namespace corlumo::shell
