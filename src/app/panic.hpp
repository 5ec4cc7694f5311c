// The process's one fatal-error path.
//
// A panic is a violated expectation from which the program does not recover:
//
//     panic("window label is not unique");                 // a constant text
//     panic_with("bad state " + std::to_string(n));        // a composed text
//     auto v = expect(result, "unable to read the value"); // a failed Result
//
// Each records where it was raised (file, line, column), hands the panic to
// the installed hook on the panicking thread, and aborts the process when the
// hook returns: nothing unwinds, nothing is caught. An exception that escapes
// to std::terminate takes the same road (install_terminate_handler).
//
// Until a hook is installed, the standard path writes "panicked at ..." to
// standard error and aborts. A panic raised while the hook itself runs on the
// same thread, or an exception that leaves the hook, aborts at once.
#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"

namespace corlumo {

// A text fixed at compile time (a string literal).
struct ConstantText {
  const char* text;
  consteval ConstantText(const char* t) : text(t) {}  // NOLINT: implicit on purpose
};

struct PanicLocation {
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

struct PanicInfo {
  enum class Payload {
    Constant,  // raised with a constant text
    Composed,  // raised with a text put together at run time
    Opaque,    // no text at all
  };
  Payload payload = Payload::Opaque;
  std::string text;                       // empty for Opaque
  std::optional<PanicLocation> location;  // none when unknown
};

using PanicHook = void (*)(const PanicInfo&);

// Replaces the hook for every later panic of the process, on every thread.
void set_panic_hook(PanicHook hook);

// Makes std::terminate (an escaped exception, a broken noexcept) a panic:
// the exception's message becomes a composed text, the location is unknown.
void install_terminate_handler();

[[noreturn]] void panic(ConstantText message,
                        std::source_location where = std::source_location::current());
[[noreturn]] void panic_with(std::string message,
                             std::source_location where = std::source_location::current());

// The value of `result`, or a panic with "<what>: <the error>".
template <class T>
T expect(Result<T> result, std::string_view what,
         std::source_location where = std::source_location::current()) {
  if (!result.ok()) panic_with(std::string(what) + ": " + result.error(), where);
  return std::move(result).value();
}

// The panic as a line shows it: "panicked at <file>:<line>:<column>", and
// for a panic with a text ":", a line feed and the text.
std::string panic_description(const PanicInfo& info);

}  // namespace corlumo
