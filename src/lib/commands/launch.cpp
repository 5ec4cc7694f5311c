// mac_open_app and machine_uid: the two commands that run a system program.
#include <cstdio>
#include <iostream>

#include "lib/commands/commands.hpp"
#include "lib/common/errors.hpp"
#include "lib/common/utf8.hpp"
#include "platform/process/process.hpp"

namespace corlumo {

// Runs open and reports how the launch went: a start failure gives the OS error text, and a
// nonzero or missing exit code gives an "open fail" text.
Status mac_open_app(const std::string& path, const std::string& lang) {
  std::cout << lang << "-----" << path << std::endl;
  process::Command cmd;
  cmd.program = "open";
  // -n asks open for a new instance; the language reaches the launched app as the environment
  // value START_LANG.
  cmd.args = {"-n", path, "--env", "START_LANG=" + lang};
  process::Output out = process::run(cmd);
  if (!out.started()) return Status::failure(errors::os_error(out.start_errno));
  if (out.exit_code == 0) return ok_status();
  // Exit status 1 gives "open fail Some(1)"; when no exit code was returned, the text is "open
  // fail None".
  std::string code = out.exit_code ? "Some(" + std::to_string(*out.exit_code) + ")" : "None";
  return Status::failure("open fail " + code);
}

namespace {

// Quotes count as trimmable, so the value loses its surrounding quotes along with the spaces.
bool is_trimmed(char c) { return c == '"' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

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
  // The text.empty() case lets empty output run one pass, which ends at the break below.
  while (!rest.empty() || text.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.find("IOPlatformUUID") != std::string_view::npos) {
      // For the line "IOPlatformUUID" = "AB-12", the part after the last '=' is trimmed and
      // lowercased to ab-12.
      auto eq = line.rfind('=');
      std::string_view value = eq == std::string_view::npos ? line : line.substr(eq + 1);
      while (!value.empty() && is_trimmed(value.front())) value.remove_prefix(1);
      while (!value.empty() && is_trimmed(value.back())) value.remove_suffix(1);
      std::string uid(value);
      for (char& c : uid) {
        // Only ASCII letters are lowercased, independent of the locale.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      return uid;
    }
    if (nl == std::string_view::npos) break;
  }
  // Reached when no line names IOPlatformUUID, including when the output is empty.
  return Result<std::string>::failure(
      "No matching IOPlatformUUID in `ioreg -rd1 -c IOPlatformExpertDevice` command.");
}

}  // namespace corlumo
