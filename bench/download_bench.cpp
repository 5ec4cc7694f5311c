// Helper of bench/download.sh.
//   download_bench serve <bytes>       serves /blob of that size on 127.0.0.1,
//                                      prints the port, stops at end of stdin
//   download_bench fetch <url> <file>  runs the download command into <file>
//                                      with a counting progress channel and
//                                      prints "<seconds> <messages> <bytes>
//                                      <peak RSS KiB> <answer>"
#include <sys/resource.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <string>
#include <thread>

#include "commands/call.hpp"
#include "commands/dispatch.hpp"

using namespace corlumo;

namespace {

// Accepts every progress message and only counts it; the counter is atomic, so fetch can read it
// without a lock.
class CountingChannel : public Channel {
 public:
  bool send(std::string) override {
    ++count;
    return true;
  }
  std::atomic<std::uint64_t> count{0};
};

// An application handle with no home folder, whose channel() returns the same counting channel for
// any reference.
class BenchApp : public AppHandle {
 public:
  std::shared_ptr<CountingChannel> progress = std::make_shared<CountingChannel>();
  std::optional<std::filesystem::path> home_dir() const override { return std::nullopt; }
  ChannelPtr channel(const Json&) const override { return progress; }
};

int serve(std::uint64_t size) {
  // One 1 MiB block, with each byte taken from its index, is built once and shared by every
  // response; because it is static, the content provider uses it without capturing it.
  static std::string block(1 << 20, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
  httplib::Server server;
  server.Get("/blob", [size](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(size, "application/octet-stream",
                             [size](size_t offset, size_t, httplib::DataSink& sink) {
                               // Each provider call writes at most one block, cut to what is left:
                               // a 2.5 MiB size goes out as 1 MiB, 1 MiB, then 0.5 MiB.
                               std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - offset));
                               return sink.write(block.data(), n);
                             });
  });
  // Binds any free loopback port; a result of zero or below means binding failed.
  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 1;
  std::thread t([&] { server.listen_after_bind(); });
  std::cout << port << std::endl;
  std::string line;
  // Reads stdin to its end, then stops the server and joins the listening thread.
  while (std::getline(std::cin, line)) {
  }
  server.stop();
  t.join();
  return 0;
}

int fetch(const std::string& url, const std::string& file) {
  auto app = std::make_shared<BenchApp>();
  std::promise<std::pair<bool, std::string>> done;
  // The reply fulfils the promise, and fetch blocks on its future until the command answers.
  auto reply = std::make_shared<Reply>([&done](bool ok, std::string text) { done.set_value({ok, text}); });
  // The onProgress reference reaches BenchApp::channel, which ignores it and returns the counting
  // channel.
  Json args{{"url", url}, {"filePath", file}, {"headers", Json::object()}, {"onProgress", {{"$channel", 1}}}};
  auto t0 = std::chrono::steady_clock::now();
  dispatch_command(Call{"download", args, app, reply});
  auto [ok, text] = done.get_future().get();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::error_code ec;
  auto bytes = std::filesystem::file_size(file, ec);
  // Prints seconds, progress messages, file bytes (0 if the size cannot be read), ru_maxrss, then
  // the answer, or error: followed by its text.
  std::printf("%.6f %llu %llu %ld %s\n", secs, static_cast<unsigned long long>(app->progress->count.load()),
              static_cast<unsigned long long>(ec ? 0 : bytes), ru.ru_maxrss, ok ? text.c_str() : ("error:" + text).c_str());
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "serve") return serve(std::stoull(argv[2]));
  if (argc == 4 && std::string(argv[1]) == "fetch") return fetch(argv[2], argv[3]);
  std::fprintf(stderr, "usage: download_bench serve <bytes> | fetch <url> <file>\n");
  return 2;
}
