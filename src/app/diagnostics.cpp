/*
 * Forwards the start-up code's diagnostic helpers to the shared debug-form functions, passing each
 * argument unchanged.
 */
#include "app/diagnostics.hpp"

namespace corlumo::startup {

void say(std::string_view line) { debug_form::say(line); }

std::string debug_path(std::string_view path) { return debug_form::quoted(path); }

Error os_error(int errnum) { return debug_form::os_error(errnum); }

std::string debug_error(const Error& error) { return debug_form::error(error); }

}  // namespace corlumo::startup
