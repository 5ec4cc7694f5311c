#include "platform/process/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace corlumo::process {
namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct Pipe {
  Fd read, write;
  int open() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return errno;
    read.fd = p[0];
    write.fd = p[1];
    return 0;
  }
};

// The environment block for the child: the parent's variables with `extra`
// added or replacing those of the same name.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string_view name = entry.substr(0, eq);
    bool replaced = false;
    for (const auto& [k, v] : extra) {
      if (k == name) replaced = true;
    }
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

// Reads whatever is available on the open descriptors; a descriptor that
// reaches its end is marked closed (-1). The descriptors are non-blocking.
void read_available(int fds[2], std::string* sinks[2]) {
  char buf[16384];
  for (int i = 0; i < 2; ++i) {
    while (fds[i] >= 0) {
      ssize_t got = ::read(fds[i], buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got < 0 && errno == EINTR) {
        continue;
      } else if (got < 0 && errno == EAGAIN) {
        break;
      } else {
        fds[i] = -1;  // end of stream or error (the owner closes it)
      }
    }
  }
}

// Drains both captured streams while the child runs and waits for it. Once
// the child has ended, what it wrote is all in the pipes: that is read and
// the wait ends, even when a process that it started keeps a pipe open.
int drain_and_wait(pid_t pid, int fds[2], std::string* sinks[2], bool& reaped) {
  int status = 0;
  reaped = false;
  for (int i = 0; i < 2; ++i) {
    if (fds[i] >= 0) ::fcntl(fds[i], F_SETFL, ::fcntl(fds[i], F_GETFL) | O_NONBLOCK);
  }
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd p[2];
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] >= 0) p[n++] = {fds[i], POLLIN, 0};
    }
    int r = ::poll(p, n, 100);
    if (r < 0 && errno != EINTR) break;
    read_available(fds, sinks);
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      reaped = true;
      read_available(fds, sinks);
      return status;
    }
    if (w < 0 && errno != EINTR) return status;
  }
  pid_t w;
  do {
    w = ::waitpid(pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  reaped = w == pid;
  return status;
}

}  // namespace

Output run(const Command& command) {
  Output out;
  if (command.program.empty() || command.program.find('\0') != std::string::npos) {
    out.start_errno = ENOENT;
    return out;
  }

  Pipe in_pipe, out_pipe, err_pipe;
  if (command.stdin_mode == Stdio::HoldOpen || command.stdin_mode == Stdio::Capture) {
    if (int e = in_pipe.open()) return out.start_errno = e, out;
  }
  if (command.stdout_mode == Stdio::Capture) {
    if (int e = out_pipe.open()) return out.start_errno = e, out;
  }
  if (command.stderr_mode == Stdio::Capture) {
    if (int e = err_pipe.open()) return out.start_errno = e, out;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  struct FaGuard {
    posix_spawn_file_actions_t* p;
    ~FaGuard() { posix_spawn_file_actions_destroy(p); }
  } fa_guard{&fa};

  auto plan = [&](Stdio mode, int target, Pipe& pipe, bool child_reads) {
    switch (mode) {
      case Stdio::Inherit: break;
      case Stdio::Discard:
        posix_spawn_file_actions_addopen(&fa, target, "/dev/null", child_reads ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::Capture:
      case Stdio::HoldOpen:
        posix_spawn_file_actions_adddup2(&fa, child_reads ? pipe.read.fd : pipe.write.fd, target);
        break;
    }
  };
  plan(command.stdin_mode, STDIN_FILENO, in_pipe, true);
  plan(command.stdout_mode, STDOUT_FILENO, out_pipe, false);
  plan(command.stderr_mode, STDERR_FILENO, err_pipe, false);

  // The child starts with no blocked signals and the default SIGPIPE action,
  // whatever the parent has set for itself.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  struct AttrGuard {
    posix_spawnattr_t* p;
    ~AttrGuard() { posix_spawnattr_destroy(p); }
  } attr_guard{&attr};
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_store;
  argv_store.reserve(command.args.size() + 1);
  argv_store.push_back(command.program);
  for (const auto& a : command.args) argv_store.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_store = child_environment(command.env);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, command.program.c_str(), &fa, &attr, argv.data(), envp.data());
  if (rc != 0) {
    out.start_errno = rc;
    return out;
  }

  // The parent keeps only its own ends.
  in_pipe.read.reset();
  out_pipe.write.reset();
  err_pipe.write.reset();

  int fds[2] = {out_pipe.read.fd, err_pipe.read.fd};
  std::string* sinks[2] = {&out.stdout_data, &out.stderr_data};
  bool reaped = false;
  int status = drain_and_wait(pid, fds, sinks, reaped);
  in_pipe.write.reset();  // a held-open stdin ends with the child

  if (reaped) {
    if (WIFEXITED(status)) {
      out.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      out.signal = WTERMSIG(status);
    }
  }
  return out;
}

}  // namespace corlumo::process
