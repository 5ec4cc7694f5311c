// Relaunch off the installer volume and the later volume detach, with the
// start-up steps running in a real process from a bundle laid out under
// "/Volumes/Corlumo Installer-<random>", and stand-in `open` and `hdiutil`
// scripts on PATH that record what they are given.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <atomic>
#include <future>
#include <thread>
#include <csignal>
#include <cstdlib>

#include "test_support.hpp"

namespace {

using namespace startup_test;

const char* kOpenStandIn = R"SH(#!/bin/sh
# Stand-in for `open -n <bundle> --env NAME=VALUE`: records its arguments
# one per line and its environment, then acts as $OPEN_MODE says.
printf '%s\n' "$@" > "$STANDIN_LOG/open.args"
env > "$STANDIN_LOG/open.env"
case "$OPEN_MODE" in
  fail) exit 1 ;;
  signal) kill -KILL $$ ;;
  launch)
    exe=$(find "$2/Contents/MacOS" -maxdepth 1 -type f -perm -u+x | head -n 1)
    env "$4" "$exe" "${COPY_LINGER:-3000}" &
    ;;
  launch-wait)
    ( env "$4" "$2/Contents/MacOS/corlumo-installer"; echo $? > "$STANDIN_LOG/copy.status" ) &
    ;;
esac
exit 0
)SH";

const char* kHdiutilStandIn = R"SH(#!/bin/sh
# Stand-in for `hdiutil detach <mount point>`: records the time and its
# arguments; fails, as the real one does, for a mount point that is no folder.
printf '%s|%s|%s\n' "$(date +%s%N)" "$#" "$*" >> "$STANDIN_LOG/hdiutil.log"
[ "$1" = detach ] && [ -n "$2" ] && [ -d "$2" ] || exit 1
exit 0
)SH";

std::string random_tag() {
  std::random_device rd;
  std::string tag;
  const char* digits = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int k = 0; k < 8; ++k) tag += digits[rd() % 36];
  return tag;
}

class Relaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    volume_ = fs::path("/Volumes") / ("Corlumo Installer-" + random_tag());
    // Another test may remove an empty /Volumes at any moment.
    bool made = false;
    for (int attempt = 0; attempt < 5 && !made; ++attempt) {
      fs::create_directories("/Volumes", ec);
      made = fs::create_directory(volume_, ec) && !ec;
    }
    if (!made) GTEST_SKIP() << "cannot create " << volume_ << ": " << ec.message();
    bundle_ = volume_ / "Corlumo Installer.app";
    fs::create_directories(bundle_ / "Contents" / "MacOS");
    fs::copy_file(STARTUP_PROBE, bundle_ / "Contents" / "MacOS" / "corlumo-installer");
    write_file(bundle_ / "Contents" / "Info.plist", "<plist/>\n", fs::perms(0640));
    write_file(bundle_ / "Contents" / "Resources" / "page.txt", std::string(200000, 'p'));
    write_file(bin_.path() / "open", kOpenStandIn, fs::perms(0755));
    write_file(bin_.path() / "hdiutil", kHdiutilStandIn, fs::perms(0755));
    fs::create_directories(tmp_.path() / "t");
  }
  void TearDown() override {
    std::error_code ec;
    if (!volume_.empty()) fs::remove_all(volume_, ec);
    ::rmdir("/Volumes");  // only when nothing else is in it
  }

  fs::path exe() const { return bundle_ / "Contents" / "MacOS" / "corlumo-installer"; }
  fs::path tmpdir() const { return tmp_.path() / "t"; }
  fs::path copy_target() const { return tmpdir() / "corlumo" / "Corlumo Installer.app"; }
  fs::path log(const char* name) const { return logs_.path() / name; }

  RunResult start(const fs::path& program, const std::string& open_mode,
                  std::map<std::string, std::string> extra = {}, bool with_open = true,
                  std::vector<std::string> args = {}, bool (*stop_when)(const std::string&) = nullptr) {
    RunOptions o;
    // Without the stand-ins nothing named `open` may be found (some systems
    // have an unrelated program of that name).
    o.set_env = {{"PATH", with_open ? bin_.path().string() + ":/usr/bin:/bin" : logs_.path().string()},
                 {"TMPDIR", tmpdir().string()},
                 {"HOME", tmp_.path().string()},
                 {"STANDIN_LOG", logs_.path().string()},
                 {"OPEN_MODE", open_mode}};
    for (auto& [k, v] : extra) o.set_env[k] = v;
    o.unset_env = {"DETACH_VOLUME"};
    o.limit = std::chrono::seconds(90);
    o.stop_when = stop_when;
    return run_program(program, args, o);
  }

  std::string first_line(const fs::path& program) const {
    return "\"" + program.string() + "\", \"" +
           program.parent_path().parent_path().parent_path().string() +
           "\", /Volumes/Corlumo Installer";
  }

  TempDir bin_{"bin"}, tmp_{"tmp"}, logs_{"logs"};
  fs::path volume_, bundle_;
};

TEST_F(Relaunch, CopiesTheBundleAndStartsTheCopyThenEnds) {
  RunResult r = start(exe(), "ok");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string target = copy_target().string();
  EXPECT_EQ(split_lines(r.out), (std::vector<std::string>{
                                    first_line(exe()),
                                    "current volumes \"" + volume_.string() + "\"",
                                    "copy to \"" + (tmpdir() / "corlumo").string() + "\"",
                                    "open temp app from \"" + target + "\"",
                                    "success exit current",
                                }));
  EXPECT_EQ(read_lines(log("open.args")),
            (std::vector<std::string>{"-n", target, "--env", "DETACH_VOLUME=" + volume_.string()}));

  // Content and permission bits arrive at the copy.
  for (const char* rel : {"Contents/MacOS/corlumo-installer", "Contents/Info.plist",
                          "Contents/Resources/page.txt"}) {
    SCOPED_TRACE(rel);
    ASSERT_TRUE(fs::is_regular_file(copy_target() / rel));
    EXPECT_EQ(read_file(copy_target() / rel), read_file(bundle_ / rel));
    EXPECT_EQ(fs::status(copy_target() / rel).permissions(),
              fs::status(bundle_ / rel).permissions());
  }
  EXPECT_FALSE(fs::exists(log("hdiutil.log")));
}

TEST_F(Relaunch, ReplacesAnOldCopy) {
  write_file(copy_target() / "Contents" / "stale.txt", "old");
  write_file(copy_target() / "Contents" / "Info.plist", "old plist that is longer than the new");
  RunResult r = start(exe(), "ok");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_FALSE(fs::exists(copy_target() / "Contents" / "stale.txt"));
  EXPECT_EQ(read_file(copy_target() / "Contents" / "Info.plist"), "<plist/>\n");
}

TEST_F(Relaunch, AFailedOpenStartsFromTheVolumeWithoutReadingDetachVolume) {
  struct Case {
    const char* mode;
    bool with_open;
    std::string last_line;
  } cases[] = {
      {"fail", true, "status code Some(1)"},
      {"signal", true, "status code None"},
      {"ok", false,
       "open tmp Error { kind: NotFound, message: \"No such file or directory (os error 2)\" }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + std::string(c.with_open ? "" : " without open"));
    fs::remove(log("hdiutil.log"));
    RunResult r = start(exe(), c.mode, {{"DETACH_VOLUME", volume_.string()}}, c.with_open, {"2500"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    std::vector<std::string> lines = split_lines(r.out);
    ASSERT_EQ(lines.size(), 6u) << r.out;
    EXPECT_EQ(lines[3], "open temp app from \"" + copy_target().string() + "\"");
    EXPECT_EQ(lines[4], c.last_line);
    EXPECT_EQ(lines[5], "start-up goes on");
    EXPECT_EQ(r.out.find("detach volume"), std::string::npos);
    EXPECT_FALSE(fs::exists(log("hdiutil.log")));
  }
}

TEST_F(Relaunch, AFolderCopyThatFailsIsReportedAndStartUpGoesOn) {
  // A named pipe in the bundle is neither a file nor a folder.
  ASSERT_EQ(::mkfifo((bundle_ / "Contents" / "pipe").c_str(), 0644), 0);
  RunResult r = start(exe(), "ok");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  std::vector<std::string> lines = split_lines(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines[3].rfind("copy err Error { kind: InvalidInput, message: \"not a file or folder: ",
                           0), 0u)
      << lines[3];
  EXPECT_EQ(lines[4], "start-up goes on");
  EXPECT_FALSE(fs::exists(log("open.args")));
}

TEST_F(Relaunch, ACopyFolderThatAnotherUserControlsIsNotUsed) {
  // A symbolic link to a folder of someone else's choosing, a folder owned
  // by another user, and a plain file in its place: the relaunch gives up
  // silently and nothing is written or removed there.
  TempDir elsewhere("elsewhere");
  write_file(elsewhere.path() / "Corlumo Installer.app" / "keep.txt", "precious");
  struct Case {
    const char* name;
    void (*make)(const fs::path& folder, const fs::path& elsewhere);
  } cases[] = {
      {"symbolic link", [](const fs::path& f, const fs::path& e) { fs::create_directory_symlink(e, f); }},
      {"other owner",
       [](const fs::path& f, const fs::path&) {
         fs::create_directory(f);
         if (::chown(f.c_str(), 65534, 65534) != 0) throw std::runtime_error("chown");
       }},
      {"plain file", [](const fs::path& f, const fs::path&) { write_file(f, "x"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "other owner" && ::geteuid() != 0) continue;
    const fs::path folder = tmpdir() / "corlumo";
    std::error_code ec;
    fs::remove_all(folder, ec);
    c.make(folder, elsewhere.path());
    RunResult r = start(exe(), "ok");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    std::vector<std::string> lines = split_lines(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_EQ(lines[2], "copy to \"" + folder.string() + "\"");
    EXPECT_EQ(lines[3], "start-up goes on");
    EXPECT_FALSE(fs::exists(log("open.args")));
    EXPECT_EQ(read_file(elsewhere.path() / "Corlumo Installer.app" / "keep.txt"), "precious");
    EXPECT_FALSE(fs::exists(elsewhere.path() / "Corlumo Installer.app" / "Contents"));
    fs::remove_all(folder, ec);
  }
}

TEST_F(Relaunch, TheRelaunchedCopyDetachesTheVolumeTwoSecondsLater) {
  auto started = std::chrono::system_clock::now();
  // The copy lingers until it has detached the volume, then it is ended.
  static fs::path hdiutil_log;
  hdiutil_log = log("hdiutil.log");
  RunResult r = start(exe(), "launch", {{"COPY_LINGER", "80000"}}, true, {}, [](const std::string& out) {
    return out.find("detach volume") != std::string::npos && !read_file(hdiutil_log).empty();
  });
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The first process's lines and the copy's own, which reads DETACH_VOLUME.
  // The copy starts before the first process says its last line, so the two
  // may come in either order from there on: each is checked by itself.
  const fs::path copy_exe = copy_target() / "Contents" / "MacOS" / "corlumo-installer";
  std::vector<std::string> lines = split_lines(r.out);
  const auto copy_start = std::find(lines.begin(), lines.end(), first_line(copy_exe));
  ASSERT_NE(copy_start, lines.end()) << r.out;
  std::vector<std::string> first(lines.begin(), copy_start), copy;
  for (auto it = copy_start; it != lines.end(); ++it)
    (*it == "success exit current" ? first : copy).push_back(*it);
  EXPECT_EQ(first, (std::vector<std::string>{
                       first_line(exe()),
                       "current volumes \"" + volume_.string() + "\"",
                       "copy to \"" + (tmpdir() / "corlumo").string() + "\"",
                       "open temp app from \"" + copy_target().string() + "\"",
                       "success exit current",
                   }))
      << r.out;
  EXPECT_EQ(copy, (std::vector<std::string>{first_line(copy_exe), "detach volume " + volume_.string(),
                                            "start-up goes on"}))
      << r.out;

  std::vector<std::string> calls = read_lines(log("hdiutil.log"));
  ASSERT_EQ(calls.size(), 1u);
  auto bar = calls[0].find('|');
  EXPECT_EQ(calls[0].substr(bar), "|2|detach " + volume_.string());
  auto at = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::nanoseconds(std::stoll(calls[0].substr(0, bar)))));
  // Not before two seconds; how much later depends on the machine's load.
  EXPECT_GE(at - started, std::chrono::milliseconds(1900));
  EXPECT_LE(at - started, std::chrono::seconds(60));
}

TEST_F(Relaunch, DetachVolumeOffTheVolume) {
  // Started from the temporary folder, as the relaunched copy is.
  fs::copy(bundle_, tmpdir() / "Corlumo Installer.app", fs::copy_options::recursive);
  const fs::path copy_exe = tmpdir() / "Corlumo Installer.app" / "Contents" / "MacOS" / "corlumo-installer";
  struct Case {
    std::string value;
    bool fails;
  } cases[] = {{volume_.string(), false}, {"", true}, {"/Volumes/not mounted", true}};
  // The copy lingers until the detach has been tried and said what came of
  // it, however long a loaded machine takes to get there, then it is ended.
  static fs::path hdiutil_log;
  static bool expect_failure;
  hdiutil_log = log("hdiutil.log");
  for (const Case& c : cases) {
    SCOPED_TRACE("DETACH_VOLUME=" + c.value);
    fs::remove(log("hdiutil.log"));
    expect_failure = c.fails;
    RunResult r = start(copy_exe, "ok", {{"DETACH_VOLUME", c.value}}, true, {"80000"},
                        [](const std::string& out) {
                          if (out.find("start-up goes on\n") == std::string::npos) return false;
                          if (expect_failure && out.find("detach fail") == std::string::npos) return false;
                          return !read_file(hdiutil_log).empty();
                        });
    ASSERT_TRUE(r.exit_code == 0 || r.signal == SIGTERM) << r.out << r.err;
    std::vector<std::string> expected{first_line(copy_exe), "detach volume " + c.value,
                                      "start-up goes on"};
    if (c.fails)
      expected.push_back("detach fail Error { kind: Other, message: \"non-zero exit status for detach\" }");
    EXPECT_EQ(split_lines(r.out), expected);
    EXPECT_EQ(read_lines(log("hdiutil.log")).size(), 1u);
  }
  // Without the variable nothing is detached.
  fs::remove(log("hdiutil.log"));
  RunResult r = start(copy_exe, "ok", {}, true, {"2500"});
  EXPECT_EQ(split_lines(r.out), (std::vector<std::string>{first_line(copy_exe), "start-up goes on"}));
  EXPECT_FALSE(fs::exists(log("hdiutil.log")));
}

#ifdef CORLUMO_INSTALLER_EXE
// The same with the installer's own executable in the bundle. A start that
// goes on from where it is opens the window, so those cases need a display;
// any crash report would go to a loopback port on which nothing listens.
class RelaunchInstaller : public Relaunch {
 protected:
  void SetUp() override {
    Relaunch::SetUp();
    if (IsSkipped()) return;
    const fs::path macos = bundle_ / "Contents" / "MacOS";
    fs::remove(macos / "corlumo-installer");
    fs::copy_file(CORLUMO_INSTALLER_EXE, macos / "corlumo-installer");
    fs::copy_file(fs::path(CORLUMO_INSTALLER_EXE).parent_path() / "7z", macos / "7z");
    write_file(runtime_.path() / "keep", "");
    fs::permissions(runtime_.path(), fs::perms(0700));
  }
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const {
    extra["HTTPS_PROXY"] = "http://127.0.0.1:9";
    extra["ALL_PROXY"] = "http://127.0.0.1:9";
    extra["XDG_RUNTIME_DIR"] = runtime_.path().string();
    extra["XDG_DATA_HOME"] = (tmp_.path() / "data").string();
    extra["XDG_CACHE_HOME"] = (tmp_.path() / "cache").string();
    return extra;
  }
  static bool display() { return std::getenv("DISPLAY") != nullptr; }
  TempDir runtime_{"run"};
};

TEST_F(RelaunchInstaller, RelaunchesAndEndsBeforeAnyWindow) {
  RunResult r = start(exe(), "ok", env());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  std::vector<std::string> lines = split_lines(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines[0], first_line(exe()));
  EXPECT_EQ(lines[4], "success exit current");
  EXPECT_EQ(read_lines(log("open.args"))[1], copy_target().string());
  for (const char* rel : {"Contents/MacOS/corlumo-installer", "Contents/MacOS/7z"}) {
    EXPECT_EQ(read_file(copy_target() / rel), read_file(bundle_ / rel)) << rel;
    EXPECT_EQ(fs::status(copy_target() / rel).permissions(), fs::status(bundle_ / rel).permissions());
  }
}

TEST_F(RelaunchInstaller, AFailedOpenStartsTheInstallerFromTheVolume) {
  if (!display()) GTEST_SKIP() << "no display server";
  // Runs on with its window until the test ends it.
  RunResult r = start(exe(), "fail", env({{"DETACH_VOLUME", volume_.string()}}), true, {},
                      [](const std::string& out) {
                        // Still running well after the line: it went on starting up.
                        static std::optional<std::chrono::steady_clock::time_point> seen;
                        if (out.find("status code") == std::string::npos) return false;
                        if (!seen) seen = std::chrono::steady_clock::now();
                        return std::chrono::steady_clock::now() - *seen > std::chrono::milliseconds(2000);
                      });
  std::vector<std::string> lines = split_lines(r.out);
  ASSERT_GE(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines[4], "status code Some(1)");
  EXPECT_EQ(r.out.find("detach volume"), std::string::npos);
  EXPECT_TRUE(r.stopped && !r.timed_out) << "ended by itself: " << r.out << r.err;
}

TEST_F(RelaunchInstaller, TheCopyDetachesTheVolumeWhileItRuns) {
  if (!display()) GTEST_SKIP() << "no display server";
  ASSERT_EQ(start(exe(), "ok", env()).exit_code, 0);
  const fs::path copy_exe = copy_target() / "Contents" / "MacOS" / "corlumo-installer";
  static fs::path hdiutil_log;
  hdiutil_log = log("hdiutil.log");
  RunResult r = start(copy_exe, "ok", env({{"DETACH_VOLUME", volume_.string()}}), true, {},
                      [](const std::string&) { return fs::exists(hdiutil_log); });
  std::vector<std::string> lines = split_lines(r.out);
  ASSERT_GE(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0], first_line(copy_exe));
  EXPECT_EQ(lines[1], "detach volume " + volume_.string());
  std::vector<std::string> calls = read_lines(hdiutil_log);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].substr(calls[0].find('|')), "|2|detach " + volume_.string());
  EXPECT_TRUE(r.stopped && !r.timed_out) << r.out << r.err;
}

TEST_F(RelaunchInstaller, AStartFromTheVolumeWhileTheCopyRunsReplacesItAndEnds) {
  if (!display()) GTEST_SKIP() << "no display server";
  ASSERT_EQ(start(exe(), "ok", env()).exit_code, 0);
  const fs::path copy_exe = copy_target() / "Contents" / "MacOS" / "corlumo-installer";

  // The copy runs, with its window, until the test is over.
  static std::atomic<bool> over;
  over = false;
  auto running = std::async(std::launch::async, [&] {
    return start(copy_exe, "ok", env(), true, {}, [](const std::string&) { return over.load(); });
  });
  const fs::path socket = runtime_.path() / (std::string(CORLUMO_APP_IDENTIFIER) + ".sock");
  ASSERT_TRUE(wait_until([&] { return fs::exists(socket); })) << socket;

  // A second start from the volume replaces the copy and starts it; the new
  // copy finds the running one and ends with 0, and so does the start.
  write_file(bundle_ / "Contents" / "Resources" / "new.txt", "new");
  RunResult r = start(exe(), "launch-wait", env());
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("success exit current\n"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(copy_target() / "Contents" / "Resources" / "new.txt"), "new");
  EXPECT_TRUE(wait_until([&] { return read_file(log("copy.status")).ends_with("\n"); }));
  EXPECT_EQ(read_file(log("copy.status")), "0\n");
  EXPECT_NE(r.out.find("detach volume " + volume_.string()), std::string::npos) << r.out;

  // The running copy never noticed the replacement of its files.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  over = true;
  RunResult first = running.get();
  EXPECT_TRUE(first.stopped && !first.timed_out) << first.out << first.err;
}
#endif

}  // namespace
