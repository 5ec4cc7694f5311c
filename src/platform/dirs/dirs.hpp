// The standard folders. On this machine: home from $HOME (else the password
// database), temporary from $TMPDIR (else /tmp), cache from $XDG_CACHE_HOME
// (else ~/.cache), and the Application Support stand-in from $XDG_DATA_HOME
// (else ~/.local/share). A relative XDG value is ignored, as the XDG rules
// say. nullopt when the folder cannot be found.
#pragma once

#include <filesystem>
#include <optional>

namespace corlumo::dirs {

std::optional<std::filesystem::path> home_dir();
std::filesystem::path temp_dir();
std::optional<std::filesystem::path> cache_dir();
std::optional<std::filesystem::path> application_support_dir();

// The running executable's path (/proc/self/exe); nullopt when it cannot be
// read.
std::optional<std::filesystem::path> current_exe();

}  // namespace corlumo::dirs
