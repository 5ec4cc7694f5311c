// The download figure of bench/run that goes through the real window:
//   bench_window <url> <file> <pairs>
// In one process with the shell showing the test page, each pair runs the
// download command twice, in alternating order: once from the back end alone
// (every progress message to a counting channel), once started from the
// page, every progress message delivered to a handler of the page. Prints
// one "backend <s> <messages> page <s> <messages>" line per pair.
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include "bench_app.hpp"
#include "commands/dispatch.hpp"
#include "shell/app.hpp"
#include "shell/manifest.hpp"
#include "support/main_loop.hpp"

namespace corlumo {
shell::ApplicationManifest bench_page_context();
}

using namespace corlumo;
using namespace corlumo::shell;

namespace {

using Clock = std::chrono::steady_clock;

using bench::BenchApp;

bool loaded(Window& w) {
  const char* uri = webkit_web_view_get_uri(w.web_view());
  return !webkit_web_view_is_loading(w.web_view()) && uri;
}

// The back end alone; the main loop runs meanwhile, as in the window.
std::pair<double, std::uint64_t> backend(const std::string& url, const std::string& file) {
  auto app = std::make_shared<BenchApp>();
  std::atomic<bool> done{false};
  std::string error;
  auto reply = std::make_shared<Reply>([&](bool ok, std::string text) {
    if (!ok) error = text;
    done = true;
  });
  Json args{{"url", url}, {"filePath", file}, {"headers", Json::object()}, {"onProgress", {{"$channel", 1}}}};
  auto t0 = Clock::now();
  dispatch_command(Call{"download", args, app, reply});
  test_support::spin_until([&] { return done.load(); }, 600000);
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!error.empty()) std::fprintf(stderr, "backend download failed: %s\n", error.c_str());
  return {s, app->progress->count.load()};
}

std::pair<double, std::uint64_t> page(Window& w, const std::string& url, const std::string& file) {
  const std::string body =
      "let n = 0; window.handlers[77] = () => { n += 1; };"
      "const r = await call('download', { url: " + Json(url).dump() + ", filePath: " + Json(file).dump() +
      ", headers: {}, onProgress: { $channel: 77 } });"
      "delete window.handlers[77];"
      "return { ok: r.ok, error: r.error || null, n };";
  auto t0 = Clock::now();
  Json r = test_support::run_in_page(w.web_view(), body);
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (r.value("ok", false) != true) std::fprintf(stderr, "page download failed: %s\n", r.dump().c_str());
  return {s, r.value("n", std::uint64_t{0})};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_window <url> <file> <pairs>\n");
    return 2;
  }
  const std::string url = argv[1], file = argv[2];
  const int pairs = std::atoi(argv[3]);
  Builder builder;
  builder.invoke_handler([](Call call) { return dispatch_command(std::move(call)); });
  BuildResult built = builder.build(bench_page_context());
  if (!built.app) {
    std::fprintf(stderr, "no shell: %s\n", built.error.c_str());
    return 1;
  }
  int status = 1;
  bool played = false;
  built.app->run([&](App& app, const RunEvent& e) {
    if (e.kind != RunEventKind::Ready || played) return;
    played = true;
    Window* w = app.get_window("main");
    if (!w || !test_support::spin_until([&] { return loaded(*w); })) {
      app.request_exit(1);
      return;
    }
    for (int p = 0; p < pairs; ++p) {
      std::pair<double, std::uint64_t> b, g;
      if (p % 2 == 0) {
        b = backend(url, file);
        g = page(*w, url, file);
      } else {
        g = page(*w, url, file);
        b = backend(url, file);
      }
      std::printf("backend %.6f %llu page %.6f %llu\n", b.first, static_cast<unsigned long long>(b.second), g.first,
                  static_cast<unsigned long long>(g.second));
      std::fflush(stdout);
    }
    status = 0;
    w->destroy();
  });
  return status;
}
