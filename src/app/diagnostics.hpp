// Diagnostic lines of the start-up code: plain lines on standard output, and
// the debug forms in which paths and errors appear in them. The forms are the
// shared ones of common/debug_form.hpp.
#pragma once

#include <string>
#include <string_view>

#include "common/debug_form.hpp"

namespace corlumo::startup {

// Writes `line` and a line feed to standard output and flushes, so that the
// line comes before anything a child process started next writes.
void say(std::string_view line);

// A path in debug form: its text in double quotes; backslashes and double
// quotes are escaped with a backslash, control characters as \t, \r, \n, \0
// or \u{hex}, and bytes that are not valid UTF-8 as \xNN.
std::string debug_path(std::string_view path);

// An error as the diagnostic lines show it: its kind and its message.
using Error = debug_form::Error;

// The error of an operating-system call that failed with `errnum`.
Error os_error(int errnum);

// `Error { kind: NotFound, message: "No such file or directory (os error 2)" }`
std::string debug_error(const Error& error);

}  // namespace corlumo::startup
