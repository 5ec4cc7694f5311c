// A process that installs the installer's crash hook and then fails in the
// way its first argument names, so that the whole crash path runs: the
// printed line, the report posted to the URL of the second argument (trusting
// the CA file of the third), and the abort.
//
//   crash_probe constant|composed|expect|exception|thread|nested|throwing|unhooked <url> <ca.pem>
//
// "nested" panics inside a hook of its own, "throwing" has a hook of its own
// that throws while the panic's caller tries to catch it, "unhooked" panics
// before any hook is installed.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/crash_report.hpp"
#include "app/panic.hpp"
#include "platform/http/http.hpp"
#include "platform/http/testing.hpp"

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string mode = argv[1];
  std::ifstream ca(argv[3]);
  std::stringstream pem;
  pem << ca.rdbuf();
  corlumo::http::testing::trust_extra_ca(pem.str());
  corlumo::startup::testing::set_feedback_url(argv[2]);
  if (mode == "unhooked") corlumo::panic("before the hook");
  corlumo::startup::install_crash_hook();
  if (mode == "nested") {
    corlumo::set_panic_hook([](const corlumo::PanicInfo&) { corlumo::panic("inside the hook"); });
    corlumo::panic("first");
  }
  if (mode == "throwing") {
    corlumo::set_panic_hook([](const corlumo::PanicInfo&) { throw std::runtime_error("out of the hook"); });
    try {
      corlumo::panic("first");
    } catch (...) {
      std::puts("the panic was caught");
      return 4;
    }
  }

  if (mode == "constant") corlumo::panic("the probe failed on purpose");
  if (mode == "composed") corlumo::panic_with("the probe failed " + std::to_string(argc) + " times");
  if (mode == "expect") {
    auto r = corlumo::Result<int>::failure("Resource temporarily unavailable (os error 11)");
    (void)corlumo::expect(std::move(r), "unable to create thread with 8MiB stack");
  }
  if (mode == "exception") throw std::runtime_error("escaped exception");
  if (mode == "thread") {
    std::thread([] { corlumo::panic("panic on a worker"); }).join();
  }
  return 3;
}
