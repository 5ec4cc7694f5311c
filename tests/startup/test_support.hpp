// Helpers of the start-up tests: temporary folders, stand-in scripts, and
// running a program with a bounded time and captured output.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace startup_test {

namespace fs = std::filesystem;

// A fresh folder under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  explicit TempDir(const std::string& tag = "startup");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_file(const fs::path& path, const std::string& text, fs::perms perms = fs::perms(0644));
std::string read_file(const fs::path& path);
std::vector<std::string> read_lines(const fs::path& path);
std::vector<std::string> split_lines(const std::string& text);

struct RunResult {
  std::string out;                 // standard output
  std::string err;                 // standard error
  std::optional<int> exit_code;    // nullopt when a signal ended it
  int signal = 0;
  bool timed_out = false;          // killed by the time limit
  // Still running when the test ended it (SIGTERM, which the installer takes
  // as its exit request, then SIGKILL after 3 seconds).
  bool stopped = false;
  std::chrono::milliseconds elapsed{0};
};

struct RunOptions {
  std::map<std::string, std::string> set_env;
  std::vector<std::string> unset_env;
  std::chrono::milliseconds limit{20000};
  // Called with the output so far; returning true stops the program (SIGTERM,
  // then SIGKILL) before the limit.
  bool (*stop_when)(const std::string& out) = nullptr;
};

// Runs `program` with `args`; waits until it and every process that kept
// its output open have ended, or the limit has passed.
// Polls `done` until it holds or `limit` has passed; whether it holds. The
// limit is generous on purpose: a loaded machine may be slow to get there.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(60));

RunResult run_program(const fs::path& program, const std::vector<std::string>& args,
                      const RunOptions& options);

}  // namespace startup_test
