#include <fcntl.h>
#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "commands/commands.hpp"
#include "support.hpp"

using namespace corlumo;
using namespace corlumo::testing;

TEST(GetAppMachineCode, ConfigFileContents) {
  struct Case {
    std::optional<std::string> file;  // nullopt: no file
    std::string answer;
  };
  const Case cases[] = {
      {R"({"machineCode":"MC-123","other":1})", R"("MC-123")"},
      {" \n\t{\"machineCode\": \"with \\\"quote\\\"\"}\n ", R"("with \"quote\"")"},
      {R"({"machineCode":123})", "null"},
      {R"({"machineCode":null})", "null"},
      {R"({"machinecode":"x"})", "null"},
      {R"({"machineCode":"a"} {"machineCode":"b"})", "null"},  // two JSON values
      {R"({"machineCode":"a"} x)", "null"},
      {R"("MC-123")", "null"},                                // a string, not an object
      {R"([{"machineCode":"a"}])", "null"},
      {"{\"machineCode\":\"\xff\"}", "null"},                 // not UTF-8
      {"", "null"},
      {R"({"machineCode":"a")", "null"},
      {std::nullopt, "null"},
  };
  struct IgnorePipe {
    void (*before)(int) = std::signal(SIGPIPE, SIG_IGN);
    ~IgnorePipe() { std::signal(SIGPIPE, before); }
  } ignore_pipe;
  for (const auto& c : cases) {
    TempDir home;
    ScopedEnv env{{"HOME", home.path().string()}, {"XDG_DATA_HOME", std::nullopt}};
    auto app = std::make_shared<TestApp>();
    app->home = home.path();
    if (c.file) {
      fs::create_directories(home / ".local/share/Corlumo");
      write_file(home / ".local/share/Corlumo/config.json", *c.file);
    }
    EXPECT_EQ(call("get_app_machine_code", Json::object(), app), ok(c.answer)) << c.file.value_or("<none>");
  }
}

TEST(GetAppMachineCode, FolderLookup) {
  TempDir home, data;
  fs::create_directories(data / "Corlumo");
  write_file(data / "Corlumo/config.json", R"({"machineCode":"from-data-home"})");
  auto app = std::make_shared<TestApp>();
  app->home = home.path();
  {
    ScopedEnv env{{"XDG_DATA_HOME", data.path().string()}};
    EXPECT_EQ(call("get_app_machine_code", bytes(), app), ok(R"("from-data-home")"));
  }
  {
    // No home folder: nothing.
    ScopedEnv env{{"XDG_DATA_HOME", std::nullopt}};
    app->home.reset();
    EXPECT_EQ(call("get_app_machine_code", Json::object(), app), ok("null"));
  }
  // A file that may not be read.
  fs::create_directories(home / ".local/share/Corlumo");
  write_file(home / ".local/share/Corlumo/config.json", R"({"machineCode":"x"})", 0000);
  for (const auto& d : {home.path(), home / ".local", home / ".local/share", home / ".local/share/Corlumo"})
    ::chmod(d.c_str(), 0755);
  ScopedEnv env{{"XDG_DATA_HOME", std::nullopt}};
  EXPECT_EQ(unprivileged([&] { return get_app_machine_code(app.get()).value_or("<nothing>"); }), "<nothing>");
}

// Only a regular file of at most 1 MiB is read: the command runs on the main
// thread, so a FIFO must not wait for a writer and a device or a huge file
// must not be read without end. Each of them answers nothing at once, and
// reading never takes more than a few times the limit in memory.
TEST(GetAppMachineCode, OnlyASmallRegularFileIsRead) {
  auto peak_kib = [] {
    rusage u {};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
  };
  const std::string code = R"({"machineCode":"MC-9"})";
  const std::size_t limit = 1 << 20;
  struct Case {
    const char* label;
    std::function<void(const fs::path&)> make;
    std::string answer;
  };
  const Case cases[] = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "null"},
      {"a link to a FIFO",
       [](const fs::path& p) {
         ASSERT_EQ(::mkfifo((p.parent_path() / "pipe").c_str(), 0600), 0);
         fs::create_symlink("pipe", p);
       },
       "null"},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "null"},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "null"},
      {"a link to a regular file",
       [&](const fs::path& p) {
         write_file(p.parent_path() / "real.json", code);
         fs::create_symlink("real.json", p);
       },
       R"("MC-9")"},
      {"exactly 1 MiB", [&](const fs::path& p) { write_file(p, code + std::string(limit - code.size(), ' ')); },
       R"("MC-9")"},
      {"one byte more", [&](const fs::path& p) { write_file(p, code + std::string(limit + 1 - code.size(), ' ')); },
       "null"},
  };
  struct IgnorePipe {
    void (*before)(int) = std::signal(SIGPIPE, SIG_IGN);
    ~IgnorePipe() { std::signal(SIGPIPE, before); }
  } ignore_pipe;
  for (const auto& c : cases) {
    TempDir home;
    ScopedEnv env{{"HOME", home.path().string()}, {"XDG_DATA_HOME", std::nullopt}};
    auto app = std::make_shared<TestApp>();
    app->home = home.path();
    const fs::path file = home / ".local/share/Corlumo/config.json";
    fs::create_directories(file.parent_path());
    c.make(file);

    // A writer for a FIFO, in case the command waits on it: it hands over a
    // code once someone opens the FIFO for reading, so that a command that
    // waits answers that code instead of hanging the test. A command that
    // only looks may have closed the FIFO again by the time of the write,
    // which then fails with EPIPE instead of raising SIGPIPE (ignored below).
    std::atomic<bool> done{false};
    std::thread writer([&] {
      while (!done) {
        int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        struct stat st {};
        if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
          (void)!::write(fd, code.data(), code.size());
          ::close(fd);
          return;
        }
        if (fd >= 0) ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    const long before = peak_kib();
    const Answer answer = call("get_app_machine_code", Json::object(), app);
    const long grown_kib = peak_kib() - before;
    done = true;
    writer.join();
    EXPECT_EQ(answer, ok(c.answer)) << c.label;
    EXPECT_LT(grown_kib, 64 * 1024) << c.label;
  }
}
