// WebKit automation of the application's windows, for the end-to-end tests.
//
// The shell itself never turns automation on. Only the test build of the
// installer (tests/e2e) links an implementation and hands it to the
// `Builder`; the production program has none, so nothing in it (no
// argument, no environment variable) can let a driver take over the page.
#pragma once

#include <memory>
#include <string_view>

typedef struct _WebKitWebContext WebKitWebContext;

namespace corlumo::shell {

class App;

class Automation {
 public:
  virtual ~Automation() = default;
  // Called once while the application is built, before any window exists.
  virtual void setup(App& app, WebKitWebContext* context) = 0;
  // Whether the web view of the window with this label is created as
  // controlled by automation.
  virtual bool controls(std::string_view window_label) const = 0;
};

// The test build's implementation (src/shell/automation/): allows automation
// on the web context and answers each automation session with the web view
// of the window "main".
std::unique_ptr<Automation> make_webkit_automation();

}  // namespace corlumo::shell
