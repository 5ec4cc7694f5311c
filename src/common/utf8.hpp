// UTF-8 checks for text that comes from the system (environment values, file
// names, program output).
#pragma once

#include <string>
#include <string_view>

namespace corlumo::utf8 {

bool is_valid(std::string_view s);

// `s` with every invalid sequence replaced by U+FFFD.
std::string lossy(std::string_view s);

}  // namespace corlumo::utf8
