// get_app_machine_code: the code that the installed product keeps in its data
// folder.
#include <unistd.h>

#include <cerrno>

#include "commands/commands.hpp"
#include "common/utf8.hpp"
#include "platform/dirs/dirs.hpp"

namespace corlumo {

namespace {

// The file is a small settings file; a larger one is not taken.
constexpr std::size_t kMaxConfigSize = 1 << 20;

// The whole text of a regular file of at most kMaxConfigSize bytes. This runs
// on the main thread, so nothing here may wait or read without end: only a
// regular file is opened (open_regular_file), and reading stops at the limit.
std::optional<std::string> read_small_file(const std::filesystem::path& file) {
  const int fd = open_regular_file(file.string());
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || text.size() + static_cast<std::size_t>(n) > kMaxConfigSize) {
      ::close(fd);
      if (n != 0) return std::nullopt;
      return text;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::optional<std::string> get_app_machine_code(const AppHandle* app) {
  std::optional<std::filesystem::path> support;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data && data[0] == '/') {
    support = std::filesystem::path(data);
  } else if (auto home = app ? app->home_dir() : dirs::home_dir()) {
    support = *home / ".local" / "share";
  }
  if (!support) return std::nullopt;
  std::filesystem::path file = *support / "Corlumo" / "config.json";

  std::optional<std::string> text = read_small_file(file);
  if (!text || !utf8::is_valid(*text)) return std::nullopt;

  Json value = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  auto it = value.find("machineCode");
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace corlumo
