#include "lib/commands/commands.hpp"

namespace corlumo {

std::optional<std::string> get_system_proxy() { return std::nullopt; }

}  // namespace corlumo
