#include <cstdlib>

#include "commands/commands.hpp"
#include "common/utf8.hpp"

namespace corlumo {

std::optional<std::string> get_env(std::string_view name) {
  // A name with "=" or NUL names no variable; looking it up as it stands
  // would find a different one.
  if (name.empty() || name.find('=') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    return std::nullopt;
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  std::string_view v(value);
  if (!utf8::is_valid(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace corlumo
