// Built only into the test build of the installer (tests/e2e/CMakeLists.txt):
// the shell's own sources do not include this folder.
#include <webkit/webkit.h>

#include <cstdio>
#include <cstdlib>
#include <cstdint>

#include "shell/app.hpp"
#include "shell/automation.hpp"

namespace corlumo::shell {

namespace {

constexpr std::string_view kDrivenWindow = "main";

class WebKitAutomation : public Automation {
 public:
  ~WebKitAutomation() override {
    if (context_) g_signal_handlers_disconnect_by_data(context_, this);
  }

  void setup(App& app, WebKitWebContext* context) override {
    app_ = &app;
    context_ = context;
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_started), this);
  }

  // Only a start by a WebDriver (which names its inspector server in
  // WEBKIT_INSPECTOR_SERVER) hands "main" to automation: WebKit gives a web
  // view that automation controls an ephemeral network session, so a start
  // without a driver keeps the real web storage of the production program.
  bool controls(std::string_view window_label) const override {
    const char* server = std::getenv("WEBKIT_INSPECTOR_SERVER");
    return window_label == kDrivenWindow && server && *server;
  }

 private:
  static void on_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* self = static_cast<WebKitAutomation*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->app_->manifest().product_name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(self->app_->manifest().version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                        static_cast<guint64>(micro));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
    std::printf("automation session %s started\n", webkit_automation_session_get_id(session));
    std::fflush(stdout);
  }

  // The driver asks for a browsing context: it gets the window "main"'s web
  // view, never a new window.
  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto* self = static_cast<WebKitAutomation*>(data);
    Window* window = self->app_->get_window(kDrivenWindow);
    return window ? window->web_view() : nullptr;
  }

  App* app_ = nullptr;
  WebKitWebContext* context_ = nullptr;
};

}  // namespace

std::unique_ptr<Automation> make_webkit_automation() { return std::make_unique<WebKitAutomation>(); }

}  // namespace corlumo::shell
