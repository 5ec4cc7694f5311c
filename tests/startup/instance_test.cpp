// The single-instance mechanism between real processes: a second start hands
// its notice to the first and ends; socket files left behind, a first
// instance that is starting or ending, and folders that are not private.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <random>
#include <thread>

#include "test_support.hpp"

namespace {

using namespace startup_test;

std::string random_identifier() {
  std::random_device rd;
  return "test.corlumo-example.i" + std::to_string(rd() % 1000000);
}

class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(runtime_.path() / "run");
    fs::permissions(runtime_.path() / "run", fs::perms(0700));
    fs::create_directory(runtime_.path() / "tmp");
  }

  fs::path runtime_dir() const { return runtime_.path() / "run"; }
  fs::path socket_file() const { return runtime_dir() / (id_ + ".sock"); }
  fs::path lock_file() const { return runtime_dir() / (id_ + ".lock"); }

  RunOptions options(std::map<std::string, std::string> extra = {}) const {
    RunOptions o;
    o.set_env = {{"XDG_RUNTIME_DIR", runtime_dir().string()},
                 {"TMPDIR", (runtime_.path() / "tmp").string()}};
    for (auto& [k, v] : extra) o.set_env[k] = v;
    o.unset_env = {"INSTANCE_PROBE_LOCK_ONLY"};
    o.limit = std::chrono::seconds(90);
    return o;
  }

  RunResult start(int linger_ms, std::vector<std::string> extra_args = {}, RunOptions o = {}) {
    if (o.set_env.empty()) o = options();
    std::vector<std::string> args{id_, std::to_string(linger_ms)};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    return run_program(INSTANCE_PROBE, args, o);
  }

  std::future<RunResult> start_in_background(int linger_ms, RunOptions o = {}) {
    return std::async(std::launch::async, [this, linger_ms, o] { return start(linger_ms, {}, o); });
  }

  void wait_for(const fs::path& p) {
    ASSERT_TRUE(wait_until([&] { return fs::exists(p); })) << p;
  }

  TempDir runtime_{"instance"};
  std::string id_ = random_identifier();
};

TEST_F(SingleInstance, ASecondStartNotifiesTheFirstAndEnds) {
  // The first instance ends once it has said both notices.
  auto first = start_in_background(60000, options({{"INSTANCE_PROBE_END_AFTER", "2"}}));
  wait_for(socket_file());
  EXPECT_EQ(fs::status(socket_file()).permissions() & fs::perms(077), fs::perms::none);

  RunResult second = start(0, {"--extra", "arguments here"});
  EXPECT_EQ(second.out, "notified\n");
  EXPECT_EQ(second.exit_code, 0);
  RunResult third = start(0);
  EXPECT_EQ(third.out, "notified\n");

  RunResult r = first.get();
  std::vector<std::string> lines = split_lines(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[0], "first");
  const std::string cwd = fs::current_path().string();
  EXPECT_EQ(lines[1], "notice [\"" + std::string(INSTANCE_PROBE) + "\",\"" + id_ +
                          "\",\"0\",\"--extra\",\"arguments here\"] " + cwd);
  EXPECT_EQ(lines[2], "notice [\"" + std::string(INSTANCE_PROBE) + "\",\"" + id_ + "\",\"0\"] " + cwd);
  // The socket is gone with the instance that listened on it.
  EXPECT_FALSE(fs::exists(socket_file()));
}

TEST_F(SingleInstance, LeftoversOfAnEndedInstanceAreReplaced) {
  // A socket file nobody listens on and a lock file nobody holds.
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket_file().c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);
  write_file(lock_file(), "");
  EXPECT_EQ(start(0).out, "first\n");

  // An instance killed outright leaves its socket behind, and the next start
  // takes over.
  RunOptions o = options();
  // Ended by a signal as soon as it listens.
  o.stop_when = [](const std::string& out) { return out.find("first") != std::string::npos; };
  RunResult k = start(10000, {}, o);
  EXPECT_EQ(k.signal, SIGTERM);
  EXPECT_TRUE(fs::exists(socket_file()));
  EXPECT_EQ(start(0).out, "first\n");
}

TEST_F(SingleInstance, AFirstInstanceThatIsStartingOrEndingDoesNotAnswer) {
  // The lock is held without a listener for a while, then let go: the new
  // start waits and becomes the first. Held longer than the new start waits,
  // it goes on as an instance of its own.
  struct Case {
    int hold_ms;
    const char* outcome;
  } cases[] = {{700, "first\n"}, {8000, "unavailable\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hold_ms);
    fs::remove(lock_file());
    auto holder = start_in_background(c.hold_ms, options({{"INSTANCE_PROBE_LOCK_ONLY", lock_file().string()}}));
    ASSERT_TRUE(wait_until([&] { return fs::exists(lock_file()); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    RunResult r = start(0);
    EXPECT_EQ(r.out, c.outcome);
    EXPECT_EQ(r.exit_code, 0);
    holder.get();
  }
}

TEST_F(SingleInstance, OnlyAFolderPrivateToTheUserHoldsTheSocket) {
  // A runtime folder open to others is passed over for a private folder in
  // the temporary folder.
  fs::permissions(runtime_dir(), fs::perms(0755));
  auto first = start_in_background(60000, options({{"INSTANCE_PROBE_END_AFTER", "1"}}));
  const fs::path fallback = runtime_.path() / "tmp" / (id_ + "-" + std::to_string(::geteuid()));
  wait_for(fallback / (id_ + ".sock"));
  EXPECT_EQ(fs::status(fallback).permissions(), fs::perms(0700));
  EXPECT_FALSE(fs::exists(socket_file()));
  EXPECT_EQ(start(0).out, "notified\n");
  first.get();

  // A fallback folder that is a symbolic link, or someone else's, is not
  // used: the start goes on without a single-instance place.
  fs::remove_all(fallback);
  fs::create_directory(runtime_.path() / "elsewhere");
  fs::permissions(runtime_.path() / "elsewhere", fs::perms(0700));
  fs::create_directory_symlink(runtime_.path() / "elsewhere", fallback);
  EXPECT_EQ(start(0).out, "unavailable\n");
  EXPECT_TRUE(fs::is_empty(runtime_.path() / "elsewhere"));
  if (::geteuid() == 0) {
    fs::remove(fallback);
    fs::create_directory(fallback);
    fs::permissions(fallback, fs::perms(0700));
    ASSERT_EQ(::chown(fallback.c_str(), 65534, 65534), 0);
    EXPECT_EQ(start(0).out, "unavailable\n");
    EXPECT_TRUE(fs::is_empty(fallback));
  }
}

}  // namespace
