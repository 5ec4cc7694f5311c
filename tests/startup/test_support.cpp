/*
 * Provides the start-up tests' helpers: a temporary folder that is removed recursively when
 * destroyed, whole-file reading and writing, line splitting, a polling wait, and a process runner.
 * run_program builds the child's environment from the current one plus the option changes. It
 * starts the program in its own process group with standard output and error on pipes, and reads
 * both pipes until each reaches end of file. On the time limit or the stop_when predicate it ends
 * the whole group, then reaps the child and reports its exit code or signal and the elapsed time.
 */
#include "test_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace startup_test {

TempDir::TempDir(const std::string& tag) {
  std::string pattern = "/tmp/corlumo-" + tag + "-XXXXXX";
  // mkdtemp replaces the trailing XXXXXX in place, so pattern then holds the created folder's
  // path.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps the destructor from throwing, and a failed removal is ignored.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, const std::string& text, fs::perms perms) {
  fs::create_directories(path.parent_path());
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
  }
  fs::permissions(path, perms);
}

std::string read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream s(text);
  while (std::getline(s, line)) lines.push_back(line);
  return lines;
}

std::vector<std::string> read_lines(const fs::path& path) { return split_lines(read_file(path)); }

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // done() is checked before the deadline, so a condition that holds late still returns true; it
    // is re-checked every 20 ms.
    if (std::chrono::steady_clock::now() > end) return false;
    ::usleep(20000);
  }
  return true;
}

RunResult run_program(const fs::path& program, const std::vector<std::string>& args,
                      const RunOptions& options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    // Entries without '=' are dropped.
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Unsetting runs before setting, so a name in both lists ends up set.
  for (const auto& name : options.unset_env) env.erase(name);
  for (const auto& [k, v] : options.set_env) env[k] = v;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers point into env_text, which must not change size after this.
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_text) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the read ends out of the child; dup2 onto 1 and 2 clears the flag on the
  // copies.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so that the time limit ends its children too.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child's pid the group id, so kill(-pid) reaches the child and its
  // descendants.
  posix_spawnattr_setpgroup(&attr, 0);

  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));

  RunResult result;
  bool out_open = true, err_open = true;
  bool stopping = false;
  std::chrono::steady_clock::time_point stop_at{};
  while (out_open || err_open) {
    auto now = std::chrono::steady_clock::now();
    // timed_out is set only when the limit passed; stop_when alone sets just stopped.
    if (!stopping && (now - start > options.limit ||
                      (options.stop_when && options.stop_when(result.out)))) {
      result.timed_out = now - start > options.limit;
      ::kill(-pid, SIGTERM);
      stopping = true;
      result.stopped = true;
      stop_at = now;
    }
    // After 3 seconds SIGKILL is sent again on every pass until both pipes close.
    if (stopping && now - stop_at > std::chrono::seconds(3)) ::kill(-pid, SIGKILL);
    pollfd fds[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0},
                     {err_open ? err_pipe[0] : -1, POLLIN, 0}};
    ::poll(fds, 2, 50);
    char buf[4096];
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
      if (n > 0) {
        (k == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      } else {
        (k == 0 ? out_open : err_open) = false;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Anything left in the group (a child that closed its output) is ended too.
  ::kill(-pid, SIGKILL);
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  // exit_code stays nullopt when a signal ended the child.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace startup_test
