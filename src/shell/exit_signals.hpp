// The desktop ends a session with SIGTERM, a terminal with SIGINT or SIGHUP:
// while an `ExitSignals` lives, each of them becomes the application's exit
// request (`App::request_exit`), handled on the main loop like any other, so
// that the run-event callback can hold it back while the window "main" exists.
#pragma once

#include <vector>

namespace corlumo::shell {

class App;

class ExitSignals {
 public:
  explicit ExitSignals(App& app);
  ~ExitSignals();
  ExitSignals(const ExitSignals&) = delete;
  ExitSignals& operator=(const ExitSignals&) = delete;

 private:
  std::vector<unsigned> sources_;
};

}  // namespace corlumo::shell
