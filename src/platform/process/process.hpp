// Running a program and waiting for it. Never goes through a shell.
//
//   process::Command cmd{"ioreg", {"-rd1", "-c", "IOPlatformExpertDevice"}};
//   cmd.stdout_mode = process::Stdio::Capture;
//   cmd.stderr_mode = process::Stdio::Capture;
//   cmd.stdin_mode  = process::Stdio::Discard;
//   process::Output out = process::run(cmd);
//   if (!out.started()) return errors::os_error(out.start_errno);
//   // out.exit_code: the exit status, or nullopt when a signal ended the child
//   // out.stdout_data / out.stderr_data: everything the child wrote (Capture)
//
// `program` without a "/" is looked up in the directories of PATH; with a "/"
// it is used as the path it is. `args` are the arguments after the program
// name (argv[0] is `program`). Each standard stream is independently:
//   Inherit  - the parent's own stream,
//   Capture  - read in full into Output (stdout/stderr only; both are drained
//              together, so a child filling either pipe never stalls),
//   Discard  - /dev/null,
//   HoldOpen - stdin only: a pipe whose writing end the parent keeps open,
//              writing nothing, until the child has ended.
// `env` adds variables to (or replaces them in) the parent's environment.
// A failure to start (program not found, not executable, ...) gives
// start_errno != 0 and nothing else. run() blocks until the child has ended.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corlumo::process {

enum class Stdio { Inherit, Capture, Discard, HoldOpen };

struct Command {
  Command() = default;
  Command(std::string program_, std::vector<std::string> args_ = {})
      : program(std::move(program_)), args(std::move(args_)) {}

  std::string program;
  std::vector<std::string> args;
  Stdio stdin_mode = Stdio::Inherit;
  Stdio stdout_mode = Stdio::Inherit;
  Stdio stderr_mode = Stdio::Inherit;
  std::vector<std::pair<std::string, std::string>> env;
};

struct Output {
  int start_errno = 0;             // 0 when the child was started
  std::optional<int> exit_code;    // nullopt when a signal ended the child
  int signal = 0;                  // the ending signal, when there was one
  std::string stdout_data;
  std::string stderr_data;

  bool started() const { return start_errno == 0; }
  bool success() const { return started() && exit_code == 0; }
};

Output run(const Command& command);

}  // namespace corlumo::process
