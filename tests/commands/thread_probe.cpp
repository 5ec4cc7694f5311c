// Run by the command tests under a process limit: 200 `download` and 200
// `verify_file` calls through dispatch_command, interleaved, then a summary of
// how they were answered, one "key value" line each:
//   throws, unanswered, twice: calls that threw, got no answer, got two;
//   download-ok, download-failed, verify-true, verify-false: the answers;
//   os-error-11: rejections with the thread-limit text;
//   peak-threads: the most threads that the process had at once;
//   failed: the text of a failed download (one line each);
//   other: the text of any other answer (one line each).
// Arguments: the loopback server's port (it serves /file), a writable folder.
// A transfer that hears too little fails after 20 s, so that every download
// answers within bounded time even when the server holds it. The probe waits
// for the answers as long as they keep coming.
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/call.hpp"
#include "commands/dispatch.hpp"
#include "commands/download.hpp"
#include "common/errors.hpp"

using namespace corlumo;

namespace {

class NullChannel : public Channel {
 public:
  bool send(std::string) override { return true; }
};

class ProbeApp : public AppHandle {
 public:
  std::optional<std::filesystem::path> home_dir() const override { return std::nullopt; }
  ChannelPtr channel(const Json&) const override { return std::make_shared<NullChannel>(); }
};

std::string digest_text(const std::string& data) {
  unsigned char md[64];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha512(), nullptr);
  unsigned char b64[100];
  int len = EVP_EncodeBlock(b64, md, static_cast<int>(n));
  return std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(len));
}

// The process's current number of threads.
int threads_now() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string port = argv[1];
  const std::string dir = argv[2];
  const std::string content(300000, 'v');
  std::ofstream(dir + "/verify.bin", std::ios::binary) << content;
  const std::string digest = digest_text(content);
  set_download_stall_limit(std::chrono::seconds(20));

  constexpr int kEach = 200;
  std::mutex mu;
  std::vector<int> answers(2 * kEach, 0);
  std::map<std::string, int> counts;
  std::vector<std::string> other, failed;
  int throws = 0;
  auto app = std::make_shared<ProbeApp>();
  const std::string thread_limit = errors::os_error(11);

  for (int i = 0; i < 2 * kEach; ++i) {
    const bool is_download = i % 2 == 0;
    auto reply = std::make_shared<Reply>([&, i, is_download](bool ok, std::string text) {
      std::lock_guard lock(mu);
      if (++answers[static_cast<std::size_t>(i)] > 1) return;
      if (!ok && text == thread_limit) ++counts["os-error-11"];
      else if (is_download && ok && text == "null") ++counts["download-ok"];
      else if (is_download && !ok) ++counts["download-failed"], failed.push_back(text);
      else if (!is_download && ok && text == "true") ++counts["verify-true"];
      else if (!is_download && ok && text == "false") ++counts["verify-false"];
      else other.push_back((is_download ? "download " : "verify ") + text);
    });
    Json args = is_download
                    ? Json{{"url", "http://127.0.0.1:" + port + "/file"},
                           {"filePath", dir + "/d" + std::to_string(i)},
                           {"headers", Json::object()},
                           {"onProgress", {{"$channel", i}}}}
                    : Json{{"filepath", dir + "/verify.bin"}, {"sha512", digest}};
    try {
      dispatch_command(Call{is_download ? "download" : "verify_file", std::move(args), app, reply});
    } catch (...) {
      std::lock_guard lock(mu);
      ++throws;
      answers[static_cast<std::size_t>(i)] = 1;  // a throw counts as its answer here
    }
  }

  // Every call answers. How soon depends on how many threads each pool got
  // before the limit was reached: a pool that got one runs its jobs one by
  // one, which on a loaded machine takes minutes. So the wait ends when every
  // call has answered, or when no answer has come for a minute.
  constexpr auto kQuiet = std::chrono::seconds(60);
  auto last_answer = std::chrono::steady_clock::now();
  int unanswered = 2 * kEach;
  int peak_threads = 0;
  for (;;) {
    peak_threads = std::max(peak_threads, threads_now());
    int now_unanswered = 0;
    {
      std::lock_guard lock(mu);
      for (int a : answers) now_unanswered += a == 0;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now_unanswered < unanswered) last_answer = now;
    unanswered = now_unanswered;
    if (unanswered == 0 || now - last_answer > kQuiet) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::lock_guard lock(mu);
  int twice = 0;
  for (int a : answers) twice += a > 1;
  std::cout << "throws " << throws << "\nunanswered " << unanswered << "\ntwice " << twice << "\n";
  for (const char* k : {"download-ok", "download-failed", "verify-true", "verify-false", "os-error-11"})
    std::cout << k << " " << counts[k] << "\n";
  std::cout << "peak-threads " << peak_threads << "\n";
  for (const auto& f : failed) std::cout << "failed " << f << "\n";
  for (const auto& o : other) std::cout << "other " << o << "\n";
  std::cout.flush();
  std::_Exit(0);  // tasks that are still running are not waited for
}
