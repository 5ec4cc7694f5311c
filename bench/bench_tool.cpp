// The back-end figures of bench/run, one subcommand each:
//   bench_tool serve <bytes> [<bytes per second> [<port>]]
//                                    serves /blob of that size on 127.0.0.1
//                                    (paced to that rate when given, in eight
//                                    writes a second) and /latest-mac.yml
//                                    naming it (on <port>, or any free one),
//                                    prints the port, stops at end of stdin
//   bench_tool fetch <url> <file>    the download command into <file>, every
//                                    progress message delivered to a counting
//                                    channel
//   bench_tool verify <file> <b64>   the verify_file command
//   bench_tool install <zip> <dir> <extractor>
//                                    the installation of <zip> into
//                                    <dir>/Applications with that extractor
//   bench_tool assets <pairs>        the page's largest asset: serving it,
//                                    and a one-shot Brotli decode of its bytes
// Each command run prints "seconds <s> peak_rss_kib <kib> <more>"; assets
// prints one "ref <s> ours <s>" line per pair.
#include <sys/resource.h>

#include <brotli/decode.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <iostream>
#include <string>
#include <thread>

#include "bench_app.hpp"
#include "commands/call.hpp"
#include "commands/dispatch.hpp"
#include "commands/install_mac.hpp"
#include "shell/assets.hpp"
#include "shell/manifest.hpp"

using namespace corlumo;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

long peak_rss_kib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

using bench::BenchApp;

std::pair<bool, std::string> run_command(const std::string& name, Json args, std::shared_ptr<AppHandle> app) {
  std::promise<std::pair<bool, std::string>> done;
  auto reply = std::make_shared<Reply>([&done](bool ok, std::string text) { done.set_value({ok, std::move(text)}); });
  dispatch_command(Call{name, std::move(args), std::move(app), reply});
  return done.get_future().get();
}

// A paced /blob goes out in this many writes a second.
constexpr int kWritesPerSecond = 8;

int serve(std::uint64_t size, std::uint64_t rate, int fixed_port) {
  static std::string block(1 << 20, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::size_t piece = rate ? std::clamp<std::uint64_t>(rate / kWritesPerSecond, 1, block.size()) : block.size();
  httplib::Server server;
  server.Get("/blob", [size, rate, piece](const httplib::Request&, httplib::Response& res) {
    auto start = std::make_shared<Clock::time_point>(Clock::now());
    auto writes = std::make_shared<std::uint64_t>(0);
    res.set_content_provider(size, "application/octet-stream",
                             [size, rate, piece, start, writes](size_t offset, size_t, httplib::DataSink& sink) {
                               if (rate) {
                                 std::this_thread::sleep_until(*start + std::chrono::milliseconds(1000) * *writes /
                                                                            kWritesPerSecond);
                                 ++*writes;
                               }
                               std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, size - offset));
                               return sink.write(block.data(), n);
                             });
  });
  // The update manifest for the bench installer, which is ended during the
  // download: the digest is never checked.
  server.Get("/latest-mac.yml", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("version: 1.0.0\npath: /blob\nsha512: AAAA\n", "text/yaml");
  });
  int port = fixed_port ? (server.bind_to_port("127.0.0.1", fixed_port) ? fixed_port : -1)
                        : server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 1;
  std::thread t([&] { server.listen_after_bind(); });
  std::cout << port << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.stop();
  t.join();
  return 0;
}

int fetch(const std::string& url, const std::string& file) {
  auto app = std::make_shared<BenchApp>();
  Json args{{"url", url}, {"filePath", file}, {"headers", Json::object()}, {"onProgress", {{"$channel", 1}}}};
  auto t0 = Clock::now();
  auto [ok, text] = run_command("download", std::move(args), app);
  double secs = seconds_since(t0);
  std::error_code ec;
  auto bytes = std::filesystem::file_size(file, ec);
  std::printf("seconds %.6f peak_rss_kib %ld messages %llu bytes %llu answer %s\n", secs, peak_rss_kib(),
              static_cast<unsigned long long>(app->progress->count.load()),
              static_cast<unsigned long long>(ec ? 0 : bytes), ok ? text.c_str() : ("error:" + text).c_str());
  return ok ? 0 : 1;
}

int verify(const std::string& file, const std::string& digest) {
  auto t0 = Clock::now();
  auto [ok, text] = run_command("verify_file", Json{{"filepath", file}, {"sha512", digest}}, std::make_shared<BenchApp>());
  std::printf("seconds %.6f peak_rss_kib %ld answer %s\n", seconds_since(t0), peak_rss_kib(), text.c_str());
  return ok && text == "true" ? 0 : 1;
}

int install(const std::string& zip, const std::filesystem::path& dir, const std::filesystem::path& extractor) {
  InstallPlaces places;
  places.home = dir / "home";
  places.system_folder = (dir / "Applications").string();
  places.extractor = [extractor]() -> Result<std::filesystem::path> { return extractor; };
  std::filesystem::create_directories(places.home);
  std::filesystem::create_directories(places.system_folder);
  auto t0 = Clock::now();
  auto result = install_from_archive(zip, places);
  std::printf("seconds %.6f peak_rss_kib %ld answer %s\n", seconds_since(t0), peak_rss_kib(),
              result.ok() ? result.value().c_str() : ("error:" + result.error()).c_str());
  return result.ok() ? 0 : 1;
}

int assets(int pairs) {
  const shell::ApplicationManifest m = build_context();
  const shell::AssetEntry* largest = nullptr;
  std::size_t largest_size = 0;
  for (const auto& e : m.assets.all()) {
    auto served = shell::serve_asset(m.assets, e.key);
    if (served && served->bytes.size() > largest_size) {
      largest = &e;
      largest_size = served->bytes.size();
    }
  }
  if (!largest) return 1;
  std::fprintf(stderr, "largest asset %.*s: %zu bytes stored, %zu plain\n", static_cast<int>(largest->key.size()),
               largest->key.data(), largest->brotli.size(), largest_size);
  // Each side repeats until it has run for a while, so that a figure is not
  // a single short measurement.
  const int rounds = std::max(1, static_cast<int>(200'000'000 / std::max<std::size_t>(largest_size, 1)));
  bool served_all = true;
  auto one_shot = [&] {
    auto t0 = Clock::now();
    for (int r = 0; r < rounds; ++r) {
      // Into memory of its own, as the decoded file is.
      std::unique_ptr<std::uint8_t[]> fresh(new std::uint8_t[largest_size]);
      std::size_t out = largest_size;
      if (BrotliDecoderDecompress(largest->brotli.size(), largest->brotli.data(), &out, fresh.get()) !=
              BROTLI_DECODER_RESULT_SUCCESS ||
          out != largest_size)
        served_all = false;
    }
    return seconds_since(t0) / rounds;
  };
  auto serving = [&] {
    auto t0 = Clock::now();
    for (int r = 0; r < rounds; ++r) {
      auto served = shell::serve_asset(m.assets, largest->key);
      served_all = served_all && served && served->bytes.size() == largest_size;
    }
    return seconds_since(t0) / rounds;
  };
  for (int p = 0; p < pairs; ++p) {
    double ref, ours;
    if (p % 2 == 0) {
      ref = one_shot();
      ours = serving();
    } else {
      ours = serving();
      ref = one_shot();
    }
    if (!served_all) return 1;
    std::printf("ref %.9f ours %.9f\n", ref, ours);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (argc >= 3 && argc <= 5 && cmd == "serve")
    return serve(std::stoull(argv[2]), argc >= 4 ? std::stoull(argv[3]) : 0, argc == 5 ? std::stoi(argv[4]) : 0);
  if (argc == 4 && cmd == "fetch") return fetch(argv[2], argv[3]);
  if (argc == 4 && cmd == "verify") return verify(argv[2], argv[3]);
  if (argc == 5 && cmd == "install") return install(argv[2], argv[3], argv[4]);
  if (argc == 3 && cmd == "assets") return assets(std::stoi(argv[2]));
  std::fprintf(stderr, "usage: see the head of bench/bench_tool.cpp\n");
  return 2;
}
