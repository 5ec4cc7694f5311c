// The callbacks that start-up hands to the shell: the run-event callback and
// the single-instance callback. Both act only on the window "main" and keep
// no state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"

namespace corlumo::startup {

inline constexpr std::string_view kMainWindow = "main";

// An exit request while the window "main" exists is prevented and becomes a
// close request of that window, which the page sees as the window's
// close-requested event; without the window the exit goes on. The ready
// event focuses the window. Every other event is ignored.
void on_run_event(shell::App& app, const shell::RunEvent& event);

// A second start of the program: focuses the window "main" when it exists.
// The second start's arguments and working folder are not used.
void focus_main_window(shell::App& app, std::vector<std::string> args, std::string cwd);

}  // namespace corlumo::startup
