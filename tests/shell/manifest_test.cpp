/*
 * Checks the application manifest that build_context() returns: its identity, the settings of its
 * one window "main", the security, build and bundle fields, the decoded window icon, the embedded
 * page assets and the command grant. Every test reads the same manifest through manifest(), which
 * builds it once. The grant tests drive check_command and url_in_scopes with that grant. The
 * UrlScopes and Patterns tests build scopes of their own to pin down canonical_http_url and
 * pattern_matches. The last test compares the start-up script text with what the app-config plugin
 * injects.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "shell/acl.hpp"
#include "shell/manifest.hpp"
#include "shell/plugins.hpp"

namespace corlumo::shell {
namespace {

// Built on the first call and kept for the rest of the process as a function-local static, so all
// tests share one manifest and must only read it.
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
  // Only the length and one fragment of the identifier are pinned, not its whole text.
  EXPECT_EQ(m.identifier.size(), 30u);
  EXPECT_NE(m.identifier.find(".corlumo.installer"), std::string::npos);
  // The plugin configuration is an empty JSON object, not null or an array.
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
  // ASSERT ends the test here when the position is absent, so the two dereferences below never
  // read an empty optional.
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
  // Four bytes per pixel: 513 × 512 × 4 = 1050624.
  EXPECT_EQ(icon.rgba.size(), 1050624u);
  // The corner of the icon is transparent, its middle opaque.
  EXPECT_EQ(icon.rgba[3], 0);
  // The pixel at row 256, column 100, in rows of 513 pixels: (256 × 513 + 100) × 4 = 525712, and
  // the +3 below picks its alpha.
  std::size_t middle = (256 * 513 + 100) * 4;
  EXPECT_EQ(icon.rgba[middle + 3], 255);
}

TEST(Manifest, EveryPageAssetIsEmbedded) {
  const auto& t = manifest().assets;
  ASSERT_NE(t.get("/index.html"), nullptr);
  std::size_t scripts = 0;
  for (const auto& e : t.all()) {
    // Looking each entry up by its own key must return that very entry, so no two entries share a
    // key.
    EXPECT_EQ(t.get(e.key), &e);
    // The length test keeps a bare ".js" key from counting; one global hash is expected per script
    // asset.
    if (e.key.size() > 3 && e.key.substr(e.key.size() - 3) == ".js") ++scripts;
  }
  EXPECT_EQ(t.global_hashes.size(), scripts);
}

TEST(Grant, TheGrantedCommands) {
  const Grant& g = manifest().grant;
  // 127 is the sum of the per-plugin counts checked at the end of this test.
  EXPECT_EQ(g.allowed.size(), 127u);
  // Sorted by command text in ascending order; is_sorted still lets equal neighbours through.
  EXPECT_TRUE(std::is_sorted(g.allowed.begin(), g.allowed.end(),
                             [](const GrantEntry& a, const GrantEntry& b) { return a.command < b.command; }));
  std::map<std::string, int> per_plugin;
  for (const auto& e : g.allowed) {
    ASSERT_EQ(e.command.rfind("plugin:", 0), 0u);
    // The plugin name lies between the seven characters of "plugin:" and the '|': for
    // "plugin:window|close" find gives 13, so substr(7, 6) is "window".
    per_plugin[e.command.substr(7, e.command.find('|') - 7)]++;
    // Every grant of every entry is bound to window "main", to no webview and to local origins
    // only.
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
      // An optional compared with a number is equal only when it holds that number, so each fetch
      // command must carry its own value from 1 to 4 in its third grant.
      EXPECT_EQ(e.grants[2].scope, it->second);
    } else if (e.command == "plugin:system-info|all_sys_info") {
      ASSERT_EQ(e.grants.size(), 2u);
      EXPECT_FALSE(e.grants[0].scope || e.grants[1].scope);
    } else {
      EXPECT_EQ(e.grants.size(), 1u) << e.command;
    }
  }
  // Four scopes, each with the same four allow patterns (http and https, with and without a port)
  // and no deny pattern.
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
  // A call is allowed only with all three: a command in the grant, the exact label "main" and a
  // local origin; names and labels are compared case for case, and minimize, set_focus,
  // set_webview_zoom and spawn are not allowed even from "main".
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
    // The case's window label is passed for both label arguments of check_command.
    EXPECT_EQ(check_command(g, c.command, c.window, c.window, c.local).allowed, c.allowed)
        << c.command << " from " << c.window;
  }
  EXPECT_EQ(not_allowed_text("plugin:window|minimize"), "Command plugin:window|minimize not allowed by ACL");
  // A granted fetch brings back exactly one scope with its check.
  EXPECT_EQ(check_command(g, "plugin:http|fetch", "main", "main", true).scopes.size(), 1u);
}

TEST(Grant, UrlScopeAdmitsHttpAndHttpsOnly) {
  const Grant& g = manifest().grant;
  // Only the first scope is given; all four share the same patterns.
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
      // Written in other forms of the same address.
      {"HTTP://127.0.0.1/x", true},
      {"Https://Download.Example.com/latest-mac.yml", true},
      {"http:127.0.0.1:8080/x", true},
      {"https:\\\\download.example.com\\latest-mac.yml", true},
      {"  https://download.example.com/\tlatest-mac.yml\n", true},
      {"https://download.example.com./latest-mac.yml", true},
      {"https://download.example.com:443/latest-mac.yml", true},
      {"https://", false},
      {"https://exa mple.com/", false},
      {"https://example.com:65536/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(url_in_scopes(scopes, c.url), c.allowed) << c.url;
  // An empty list of scopes admits nothing.
  EXPECT_FALSE(url_in_scopes({}, "https://example.com/"));
}

TEST(UrlScopes, NarrowPatternsMatchTheCanonicalAddressPartByPart) {
  // The first list allows and the second denies, as the cases below show: admin.corlumo.example
  // and the private API path are refused although the allow patterns cover them.
  const UrlScope scope{{"https://*.corlumo.example/*", "http://127.0.0.1:8080/api/*"},
                       {"https://admin.corlumo.example/*", "http://127.0.0.1:8080/api/private*"}};
  const std::vector<const UrlScope*> scopes = {&scope};
  struct Case {
    const char* url;
    bool allowed;
  };
  // Ports are matched after canonicalising: 443 is the https default and drops out, so it matches
  // a pattern without a port, while 8443 does not; "*." needs a label before the dot, so
  // corlumo.example itself is outside.
  const Case cases[] = {
      {"https://download.corlumo.example/latest-mac.yml", true},
      {"HTTPS://DOWNLOAD.Corlumo.Example/latest-mac.yml", true},
      {"https://download.corlumo.example./latest-mac.yml", true},
      {"https://download.corlumo.example:443/x", true},
      // A "*" of the host does not reach into the path, the user or the port.
      {"https://evil.example/.corlumo.example/x", false},
      {"https://evil.example/x.corlumo.example/", false},
      {"https://x.corlumo.example@evil.example/", false},
      {"https://evil.example?.corlumo.example/", false},
      {"https://evil.example#.corlumo.example/", false},
      {"https://download.corlumo.example:8443/x", false},
      {"https://corlumo.example/x", false},
      // The deny patterns hold in every spelling of the host.
      {"https://admin.corlumo.example/x", false},
      {"https://ADMIN.corlumo.example/x", false},
      {"https://admin.corlumo.example./x", false},
      {"https://admin.corlumo.example:443/x", false},
      {"https://%61dmin.corlumo.example/x", false},
      // An explicit port, the host in other numeric forms, paths resolved.
      {"http://127.0.0.1:8080/api/v1", true},
      {"http://127.0.0.1:08080/api/v1", true},
      {"http://2130706433:8080/api/v1", true},
      {"http://0x7f.0.0.1:8080/api/v1", true},
      {"http://127.0.0.1/api/v1", false},
      {"http://127.0.0.1:8081/api/v1", false},
      {"http://127.0.0.1:8080/api/private/key", false},
      {"http://127.0.0.1:8080/api/../api/private/key", false},
      {"http://127.0.0.1:8080/api/%2e%2e/api/private", false},
      {"http://127.0.0.1:8080/api\\..\\api\\private", false},
      {"http://127.0.0.1:8080/public/../api/v1", true},
      {"http://127.0.0.1:8080/api/../admin", false},
  };
  for (const auto& c : cases) EXPECT_EQ(url_in_scopes(scopes, c.url), c.allowed) << c.url;
}

TEST(UrlScopes, TheCanonicalForm) {
  struct Case {
    const char* url;
    const char* canonical;  // nullptr: not a valid http or https address
  };
  // Each scheme's own default port is dropped, but https on 80 is kept; IPv6 is compressed, hex
  // IPv4 expanded, and spaces, quotes and non-ASCII path bytes are percent-encoded, while a
  // non-ASCII host or one holding an encoded NUL is refused.
  const Case cases[] = {
      {"HTTP://Example.COM./a", "http://example.com/a"},
      {"http:127.0.0.1:8080/x", "http://127.0.0.1:8080/x"},
      {"https://x.example:443/p?q=1#f", "https://x.example/p?q=1#f"},
      {"http://x.example:80", "http://x.example/"},
      {"http://x.example:0080/", "http://x.example/"},
      {"https://x.example:80/", "https://x.example:80/"},
      {"http://[0:0::1]:8080/", "http://[::1]:8080/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://user:pw@x.example/", "http://user:pw@x.example/"},
      {"http://x.example/a b/\"q\"?a b", "http://x.example/a%20b/%22q%22?a%20b"},
      {"http://x.example/a/./b/../c/", "http://x.example/a/c/"},
      {"http://x.example/caf\u00e9", "http://x.example/caf%C3%A9"},
      {"http://x.example?q", "http://x.example/?q"},
      {"http://", nullptr},
      {"http://:80/", nullptr},
      {"http://x.example:8o/", nullptr},
      {"http://x.example:99999/", nullptr},
      {"http://256.0.0.1/", nullptr},
      {"http://1.2.3.4.5/", nullptr},
      {"http://[::1/", nullptr},
      {"http://caf\u00e9.example/", nullptr},
      {"http://a%00b.example/", nullptr},
      {"ftp://x.example/", nullptr},
      {"data:text/plain,x", nullptr},
  };
  for (const auto& c : cases) {
    auto u = canonical_http_url(c.url);
    if (!c.canonical) {
      EXPECT_FALSE(u.has_value()) << c.url << " -> " << (u ? u->text : "");
      continue;
    }
    ASSERT_TRUE(u.has_value()) << c.url;
    EXPECT_EQ(u->text, c.canonical) << c.url;
  }
}

// A '*' matches any run of characters, the empty one included; without it the whole text must
// match exactly.
TEST(Patterns, Globs) {
  EXPECT_TRUE(pattern_matches("main", "main"));
  EXPECT_FALSE(pattern_matches("main", "main2"));
  EXPECT_TRUE(pattern_matches("*", ""));
  EXPECT_TRUE(pattern_matches("ma*", "main"));
  EXPECT_TRUE(pattern_matches("*a*n", "main"));
  EXPECT_FALSE(pattern_matches("*x*", "main"));
}

TEST(AppConfig, TheStartUpScriptText) {
  // Lines indented 16 and 20 spaces, ending in 12 spaces: 1 + 16 + 19 + 16 + 40 + 20 + 12 + 16 + 2
  // + 12 = 154 characters.
  const std::string expected = "\n" + std::string(16, ' ') + "window.os = \"mac\";\n" + std::string(16, ' ') +
                               "window.byOs = function byOs(win, mac) {\n" + std::string(20, ' ') +
                               "return mac;\n" + std::string(16, ' ') + "}\n" + std::string(12, ' ');
  EXPECT_EQ(kAppConfigScript, expected);
  EXPECT_EQ(kAppConfigScript.size(), 154u);
  // The app-config plugin's init script is that same text, wrapped in an optional.
  EXPECT_EQ(make_app_config_plugin()->init_script(), std::optional<std::string>(expected));
}

}  // namespace
}  // namespace corlumo::shell
