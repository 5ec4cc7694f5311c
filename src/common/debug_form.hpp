// The debug forms in which diagnostic lines on standard output show texts,
// paths, argument lists and errors, and the writing of such a line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corlumo::debug_form {

// Writes `line` and a line feed to standard output and flushes, so that the
// line comes before anything a child process started next writes.
void say(std::string_view line);

// A text or path in debug form: in double quotes; backslashes and double
// quotes are escaped with a backslash, control characters as \t, \r, \n, \0
// or \u{hex}, and bytes that are not valid UTF-8 as \xNN.
std::string quoted(std::string_view text);

// A list of texts in debug form: ["a", "b", "c"].
std::string list(const std::vector<std::string>& items);

// An error as the diagnostic lines show it: its kind and its message.
struct Error {
  std::string kind;     // e.g. "NotFound", "PermissionDenied", "Other"
  std::string message;  // e.g. "No such file or directory (os error 2)"
};

// The error of an operating-system call that failed with `errnum`.
Error os_error(int errnum);

// `Error { kind: NotFound, message: "No such file or directory (os error 2)" }`
std::string error(const Error& error);

}  // namespace corlumo::debug_form
