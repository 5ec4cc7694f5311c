#include "commands/commands.hpp"
#include "common/utf8.hpp"
#include "platform/proxy/proxy.hpp"

namespace corlumo {

std::optional<std::string> get_system_proxy() {
  proxy::Settings settings = proxy::read_system();
  // A proxy setting that is not UTF-8 counts as unset, as get_env has it: the
  // answer is a JSON string and the command never fails.
  for (auto* field : {&settings.http, &settings.https, &settings.all}) {
    if (*field && !utf8::is_valid(**field)) field->reset();
  }
  for (const char* url : {"http://localhost", "https://localhost"}) {
    auto chosen = proxy::proxy_for(settings, url);
    if (!chosen) continue;
    auto address = proxy::address_text(*chosen);
    if (address && utf8::is_valid(*address)) return address;
  }
  return std::nullopt;
}

}  // namespace corlumo
