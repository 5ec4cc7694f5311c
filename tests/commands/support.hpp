// Helpers for the command tests: calls through dispatch_command with a
// reply that records its one answer, a scratch folder, scoped environment
// variables and stand-in programs on PATH.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/call.hpp"
#include "commands/dispatch.hpp"
#include "platform/process/process.hpp"

namespace corlumo::testing {

namespace fs = std::filesystem;

struct Answer {
  bool ok = false;
  std::string text;  // the JSON text on success, the error text on failure
  bool operator==(const Answer& o) const { return ok == o.ok && text == o.text; }
};
inline std::ostream& operator<<(std::ostream& os, const Answer& a) {
  return os << (a.ok ? "ok " : "err ") << a.text;
}
inline Answer ok(std::string json) { return {true, std::move(json)}; }
inline Answer err(std::string text) { return {false, std::move(text)}; }

class RecordingChannel : public Channel {
 public:
  bool send(std::string json_text) override {
    std::lock_guard lock(mu);
    messages.push_back(std::move(json_text));
    return true;
  }
  std::mutex mu;
  std::vector<std::string> messages;
};

class TestApp : public AppHandle {
 public:
  std::optional<fs::path> home;
  std::optional<fs::path> home_dir() const override { return home; }
  ChannelPtr channel(const Json& ref) const override {
    if (!ref.is_object() || ref.size() != 1 || !ref.contains("$channel") || !ref["$channel"].is_number_integer() || ref["$channel"].get<long long>() < 0)
      return nullptr;
    return std::make_shared<RecordingChannel>();
  }
};

struct Dispatched {
  bool matched = false;
  std::optional<Answer> answer;  // nullopt when nothing answered in time
  int answers = 0;
};

// Dispatches one call and waits (bounded) for its answer.
inline Dispatched dispatch(const std::string& name, Payload payload,
                           std::shared_ptr<TestApp> app = std::make_shared<TestApp>(),
                           std::chrono::seconds wait = std::chrono::seconds(20)) {
  struct Box {
    std::mutex mu;
    std::promise<Answer> promise;
    int count = 0;
  };
  auto box = std::make_shared<Box>();
  auto reply = std::make_shared<Reply>([box](bool ok_, std::string text) {
    std::lock_guard lock(box->mu);
    if (box->count++ == 0) box->promise.set_value(Answer{ok_, std::move(text)});
  });
  auto fut = box->promise.get_future();
  Dispatched d;
  d.matched = dispatch_command(Call{name, std::move(payload), app, reply});
  if (d.matched && fut.wait_for(wait) == std::future_status::ready) d.answer = fut.get();
  std::lock_guard lock(box->mu);
  d.answers = box->count;
  return d;
}

// The answer of a call that must match a command.
inline Answer call(const std::string& name, Payload payload, std::shared_ptr<TestApp> app = std::make_shared<TestApp>()) {
  Dispatched d = dispatch(name, std::move(payload), std::move(app));
  EXPECT_TRUE(d.matched) << name;
  EXPECT_TRUE(d.answer.has_value()) << name << " gave no answer";
  return d.answer.value_or(Answer{false, "<no answer>"});
}

inline Payload bytes(std::vector<std::uint8_t> b = {1, 2, 3}) { return RawBytes{std::move(b)}; }

// A fresh folder under the build's temporary area, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "corlumo-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // Give back any permission a test took away, so that everything goes.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    ::chmod(path_.c_str(), 0700);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& p) const { return path_ / p; }

 private:
  fs::path path_;
};

// Sets (or unsets) environment variables for one scope.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> vars) {
    for (const auto& [k, v] : vars) set(k, v);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }
  void set(const std::string& k, const std::optional<std::string>& v) {
    const char* old = ::getenv(k.c_str());
    saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
    if (v) ::setenv(k.c_str(), v->c_str(), 1);
    else ::unsetenv(k.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline void write_file(const fs::path& p, const std::string& content, mode_t mode = 0644) {
  std::ofstream(p, std::ios::binary) << content;
  ::chmod(p.c_str(), mode);
}

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Puts one locale category under a German locale made for the test, for one
// scope (the shell sets the user's locale; texts and numbers must not follow
// it). `unavailable()` says why the locale could not be set, empty when it is
// in force.
class ScopedGermanLocale {
 public:
  explicit ScopedGermanLocale(int category) : category_(category) {
    process::Command make{"localedef", {"-i", "de_DE", "-f", "UTF-8", (dir_.path() / "de_DE.UTF-8").string()}};
    make.stdout_mode = process::Stdio::Discard;
    make.stderr_mode = process::Stdio::Discard;
    if (!process::run(make).success()) {
      reason_ = "localedef cannot make de_DE.UTF-8 here";
      return;
    }
    env_.set("LOCPATH", dir_.path().string());
    before_ = std::setlocale(category_, nullptr);
    if (!std::setlocale(category_, "de_DE.UTF-8")) {
      reason_ = "the made locale cannot be set";
      return;
    }
    active_ = true;
  }
  ~ScopedGermanLocale() {
    if (active_) std::setlocale(category_, before_.c_str());
  }
  ScopedGermanLocale(const ScopedGermanLocale&) = delete;
  ScopedGermanLocale& operator=(const ScopedGermanLocale&) = delete;
  const std::string& unavailable() const { return reason_; }

 private:
  int category_;
  TempDir dir_;
  ScopedEnv env_;
  std::string before_;
  std::string reason_;
  bool active_ = false;
};

// A folder of stand-in programs put in front of PATH for one scope.
class StandIns {
 public:
  StandIns() : env_({{"PATH", (dir_.path() / "bin").string() + ":" + std::string(::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin")}}) {
    fs::create_directories(dir_.path() / "bin");
  }
  // A shell script named `name` with `body` (after "#!/bin/sh").
  void script(const std::string& name, const std::string& body) {
    write_file(dir_.path() / "bin" / name, "#!/bin/sh\n" + body + "\n", 0755);
  }
  fs::path file(const std::string& name) const { return dir_.path() / name; }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

// Runs `work` in a child process without root's rights (the tests may run as
// root, who passes every permission check) and gives back the text it
// produced. The folders involved must be reachable by any user.
inline std::string unprivileged(const std::function<std::string()>& work) {
  int p[2];
  if (::pipe(p) != 0) return "<pipe failed>";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    std::string out = work();
    ssize_t w = ::write(p[1], out.data(), out.size());
    ::_exit(w == static_cast<ssize_t>(out.size()) ? 0 : 3);
  }
  ::close(p[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<child failed>";
  return out;
}

}  // namespace corlumo::testing
