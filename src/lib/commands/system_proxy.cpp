/*
 * Answers the system proxy address straight from the proxy layer.
 */
#include "lib/commands/commands.hpp"
#include "platform/proxy/proxy.hpp"

namespace corlumo {

std::optional<std::string> get_system_proxy() { return proxy::system_proxy_address(); }

}  // namespace corlumo
