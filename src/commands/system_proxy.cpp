#include "commands/commands.hpp"
#include "common/utf8.hpp"
#include "platform/proxy/proxy.hpp"

namespace corlumo {

std::optional<std::string> get_system_proxy() {
  // A proxy setting that is not UTF-8 counts as unset (the reader ignores
  // it, as the downloads do), so the answer is a JSON string and the command
  // never fails.
  const proxy::Settings settings = proxy::read_system();
  for (const char* url : {"http://localhost", "https://localhost"}) {
    auto chosen = proxy::proxy_for(settings, url);
    if (!chosen) continue;
    auto address = proxy::address_text(*chosen);
    if (address && utf8::is_valid(*address)) return address;
  }
  return std::nullopt;
}

}  // namespace corlumo
