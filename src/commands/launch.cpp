// mac_open_app and machine_uid: the two commands that run a system program.
#include <cerrno>
#include <cstdio>
#include <iostream>

#include "commands/commands.hpp"
#include "common/errors.hpp"
#include "common/utf8.hpp"
#include "platform/process/process.hpp"

namespace corlumo {

Status mac_open_app(const std::string& path, const std::string& lang) {
  // A NUL byte would cut the text short on its way to the program, and a
  // different bundle or language would be started. A path that begins with
  // "-" would be read by `open` as one of its switches. Such arguments are
  // refused before anything is printed or run.
  if (path.find('\0') != std::string::npos || lang.find('\0') != std::string::npos ||
      (!path.empty() && path.front() == '-'))
    return Status::failure(errors::os_error(EINVAL));
  std::cout << lang << "-----" << path << std::endl;
  process::Command cmd;
  cmd.program = "open";
  cmd.args = {"-n", path, "--env", "START_LANG=" + lang};
  process::Output out = process::run(cmd);
  if (!out.started()) return Status::failure(errors::os_error(out.start_errno));
  if (out.exit_code == 0) return ok_status();
  std::string code = out.exit_code ? "Some(" + std::to_string(*out.exit_code) + ")" : "None";
  return Status::failure("open fail " + code);
}

namespace {

// White space (the Unicode White_Space characters) and the double quote.
bool is_trimmed(char32_t c) {
  return c == '"' || (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point that starts at s[i] of valid UTF-8 text, and its length.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return c;
}

// `s` (valid UTF-8) without the trimmed characters at either end.
std::string_view trim_value(std::string_view s) {
  std::size_t len = 0;
  while (!s.empty() && is_trimmed(decode_at(s, 0, len))) s.remove_prefix(len);
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!is_trimmed(decode_at(s, start, len))) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

}  // namespace

Result<std::string> machine_uid() {
  process::Command cmd;
  cmd.program = "ioreg";
  cmd.args = {"-rd1", "-c", "IOPlatformExpertDevice"};
  cmd.stdin_mode = process::Stdio::Discard;
  cmd.stdout_mode = process::Stdio::Capture;
  cmd.stderr_mode = process::Stdio::Capture;
  process::Output out = process::run(cmd);
  if (!out.started()) return Result<std::string>::failure(errors::os_error(out.start_errno));

  std::string text = utf8::lossy(out.stdout_data);
  std::string_view rest(text);
  while (!rest.empty() || text.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.find("IOPlatformUUID") != std::string_view::npos) {
      auto eq = line.rfind('=');
      std::string uid(trim_value(eq == std::string_view::npos ? line : line.substr(eq + 1)));
      for (char& c : uid) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      return uid;
    }
    if (nl == std::string_view::npos) break;
  }
  return Result<std::string>::failure(
      "No matching IOPlatformUUID in `ioreg -rd1 -c IOPlatformExpertDevice` command.");
}

}  // namespace corlumo
