// get_app_machine_code: the code that the installed product keeps in its data
// folder.
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "commands/commands.hpp"
#include "common/utf8.hpp"
#include "platform/dirs/dirs.hpp"

namespace corlumo {

std::optional<std::string> get_app_machine_code(const AppHandle* app) {
  std::optional<std::filesystem::path> support;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data && data[0] == '/') {
    support = std::filesystem::path(data);
  } else if (auto home = app ? app->home_dir() : dirs::home_dir()) {
    support = *home / ".local" / "share";
  }
  if (!support) return std::nullopt;
  std::filesystem::path file = *support / "Corlumo" / "config.json";

  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = std::move(buf).str();
  if (!utf8::is_valid(text)) return std::nullopt;

  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  auto it = value.find("machineCode");
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace corlumo
