// What the fuzz targets share: a check that ends the run with a message
// (libFuzzer keeps the input that caused it), and input splitting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace corlumo::fuzz {

[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz check failed: %s\n%.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

#define FUZZ_CHECK(cond, detail) \
  do {                           \
    if (!(cond)) ::corlumo::fuzz::fail(#cond, (detail)); \
  } while (0)

// The input as text.
inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits `text` at its first line feed: the head before it, the rest after
// it (all of `text` is the head when there is none).
inline std::string_view take_line(std::string_view& text) {
  auto nl = text.find('\n');
  std::string_view head = text.substr(0, nl);
  text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  return head;
}

}  // namespace corlumo::fuzz
