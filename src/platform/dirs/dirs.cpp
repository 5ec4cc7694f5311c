/*
 * Finds per-user folders from environment variables, with fallbacks under the home folder, and
 * finds the executable through /proc/self/exe. Home comes from HOME, else from the password
 * database entry for the current user. The cache and data folders use their XDG variables only
 * when those are absolute. Every lookup except temp_dir returns nullopt when nothing usable is
 * found, and temp_dir always returns a path.
 */
#include "platform/dirs/dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace corlumo::dirs {
namespace {

// A set, non-empty but relative value, such as "cache", gives nullopt just like an unset one.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  std::filesystem::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h);
  // sysconf may return -1 when no limit is defined; a 16384-byte buffer is then used.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw;
  passwd* found = nullptr;
  // A nonzero return, including a too-small buffer, a missing entry or an empty home field, all
  // give nullopt.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return std::filesystem::path(found->pw_dir);
  return std::nullopt;
}

std::filesystem::path temp_dir() {
  // Unlike the XDG lookups, TMPDIR is taken even when it is relative.
  if (const char* t = std::getenv("TMPDIR"); t && *t) return std::filesystem::path(t);
  return "/tmp";
}

std::optional<std::filesystem::path> cache_dir() {
  if (auto p = absolute_env("XDG_CACHE_HOME")) return p;
  if (auto h = home_dir()) return *h / ".cache";
  return std::nullopt;
}

std::optional<std::filesystem::path> application_support_dir() {
  if (auto p = absolute_env("XDG_DATA_HOME")) return p;
  if (auto h = home_dir()) return *h / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> current_exe() {
  std::error_code ec;
  // Any error reading the link gives nullopt instead of throwing.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

}  // namespace corlumo::dirs
