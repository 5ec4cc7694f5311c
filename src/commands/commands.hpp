// The page's twelve commands. `dispatch_command` (dispatch.hpp) decodes the
// arguments of the synchronous ones and calls the functions below; the three
// task entry points are started on the runtime's workers and own the whole
// call: they decode their arguments themselves (decode.hpp) and answer the
// reply exactly once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "commands/call.hpp"
#include "common/result.hpp"

namespace corlumo {

// Tasks: each starts on a runtime worker and answers `call.reply` itself;
// the work that waits (file reads, the transfer, the extractor) goes on on the
// blocking pool, which answers, so that no worker is held meanwhile.
void download_task(Call call);     // download.cpp
void install_mac_task(Call call);  // install_mac.cpp
void verify_file_task(Call call);  // verify_file.cpp

// A descriptor open for reading on the regular file at `path` (links
// followed), or -1 for anything else. The opening never waits (a FIFO would
// wait for a writer), and nothing without an end (a device such as
// /dev/zero) is opened; the reads then block as a file's do.
int open_regular_file(const std::string& path);

// The base64 text of the SHA-512 digest of a file's bytes, read in chunks of
// 8,192 bytes; nullopt when the file cannot be opened or read.
std::optional<std::string> sha512_base64_of_file(const std::string& path);

// The value of an environment variable; nullopt when it is not set or its
// value is not valid UTF-8.
std::optional<std::string> get_env(std::string_view name);

Status fs_mkdir(const std::string& path, std::optional<bool> recursive);
Status fs_remove(const std::string& dir);
bool fs_exists(const std::string& path);

// Starts the bundle with `open -n <path> --env START_LANG=<lang>` and waits
// for `open`.
Status mac_open_app(const std::string& path, const std::string& lang);

// The machine identifier: the hardware UUID in lower case, read afresh from
// `ioreg` on every call.
Result<std::string> machine_uid();

// The proxy that the system's settings name for this machine's loopback
// host, as "scheme://host[:port]/"; nullopt when none does.
std::optional<std::string> get_system_proxy();

// "machineCode" of config.json in the brand's Application Support folder.
std::optional<std::string> get_app_machine_code(const AppHandle* app);

}  // namespace corlumo
