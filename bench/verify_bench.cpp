// Verifies one file through the command handler's verify_file, as the page
// does, and prints the time taken, the answer and the peak resident memory.
//   verify_bench <file> <base64 sha512>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <string>

#include "commands/dispatch.hpp"

using namespace corlumo;

namespace {

class NoApp : public AppHandle {
 public:
  std::optional<std::filesystem::path> home_dir() const override { return std::nullopt; }
  ChannelPtr channel(const Json&) const override { return nullptr; }
};

long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: verify_bench <file> <base64 sha512>\n";
    return 2;
  }
  std::promise<std::pair<bool, std::string>> done;
  auto reply = std::make_shared<Reply>([&](bool ok, std::string text) { done.set_value({ok, std::move(text)}); });
  auto start = std::chrono::steady_clock::now();
  dispatch_command(Call{"verify_file", Json{{"filepath", argv[1]}, {"sha512", argv[2]}}, std::make_shared<NoApp>(), reply});
  auto [ok, text] = done.get_future().get();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("seconds %.6f answer %s%s peak_rss_kib %ld\n", seconds, ok ? "" : "error ", text.c_str(), peak_rss_kib());
  return ok && text == "true" ? 0 : 1;
}
