#include "app/callbacks.hpp"

namespace corlumo::startup {

void on_run_event(shell::App& app, const shell::RunEvent& event) {
  switch (event.kind) {
    case shell::RunEventKind::ExitRequested:
      if (shell::Window* window = app.get_window(kMainWindow)) {
        if (event.prevent_exit) event.prevent_exit();
        window->request_close();
      }
      break;
    case shell::RunEventKind::Ready:
      if (shell::Window* window = app.get_window(kMainWindow)) window->set_focus();
      break;
    default:
      break;
  }
}

void focus_main_window(shell::App& app, std::vector<std::string> args, std::string cwd) {
  (void)args;
  (void)cwd;
  // Only while the process is ending can the window be gone; then there is
  // nothing to focus.
  if (shell::Window* window = app.get_window(kMainWindow)) window->set_focus();
}

}  // namespace corlumo::startup
