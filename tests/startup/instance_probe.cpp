// A process that claims the single-instance place for an identifier and says
// what happened:
//   instance_probe <identifier> <linger ms> [arguments sent along...]
// prints "first" (then "notice <arguments as JSON> <working folder>" for each
// later start), "notified" or "unavailable", then lingers. With
// INSTANCE_PROBE_LOCK_ONLY=<lock file> it only holds that lock for the
// lingering time, as an instance does that is starting or ending. With
// INSTANCE_PROBE_END_AFTER=<n> a first instance ends as soon as it has said n
// notices (the lingering time is then only an upper bound), so that a test
// does not depend on how fast later starts arrive.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/single_instance.hpp"

namespace si = corlumo::shell::single_instance;

static void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string identifier = argv[1];
  const auto linger = std::chrono::milliseconds(std::atoi(argv[2]));
  if (const char* lock = std::getenv("INSTANCE_PROBE_LOCK_ONLY")) {
    int fd = ::open(lock, O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 4;
    say("holding");
    std::this_thread::sleep_for(linger);
    return 0;
  }
  std::mutex mu;
  std::condition_variable said;
  int notices = 0;
  si::Claim claim = si::claim(identifier, si::this_process_notice(), [&](corlumo::shell::InstanceNotice n) {
    say("notice " + nlohmann::json(n.args).dump() + " " + n.cwd);
    std::lock_guard lock(mu);
    ++notices;
    said.notify_all();
  });
  switch (claim.outcome) {
    case si::Claim::Outcome::First: say("first"); break;
    case si::Claim::Outcome::Notified: say("notified"); return 0;
    case si::Claim::Outcome::Unavailable: say("unavailable"); break;
  }
  if (const char* end_after = std::getenv("INSTANCE_PROBE_END_AFTER")) {
    const int wanted = std::atoi(end_after);
    std::unique_lock lock(mu);
    said.wait_for(lock, linger, [&] { return notices >= wanted; });
    return 0;
  }
  std::this_thread::sleep_for(linger);
  return 0;
}
