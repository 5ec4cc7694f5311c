#include "app/panic.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace corlumo {

namespace {

void standard_hook(const PanicInfo& info) {
  std::string line = panic_description(info) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::atomic<PanicHook> g_hook{standard_hook};
thread_local bool t_panicking = false;

[[noreturn]] void abort_inside_hook() noexcept {
  static const char msg[] = "thread panicked while processing panic. aborting.\n";
  std::fwrite(msg, 1, sizeof msg - 1, stderr);
  std::fflush(stderr);
  std::abort();
}

[[noreturn]] void raise(const PanicInfo& info) noexcept {
  if (t_panicking) abort_inside_hook();
  t_panicking = true;
  try {
    g_hook.load()(info);
  } catch (...) {
    // An exception out of the hook is a failure inside the hook: it must not
    // unwind out of the panic, where a caller could catch it and go on.
    abort_inside_hook();
  }
  std::abort();
}

// Source files are named relative to the source tree, as they are in the
// repository, not by the build machine's folders.
PanicLocation location_of(const std::source_location& where) {
  std::string_view file = where.file_name();
#ifdef CORLUMO_SOURCE_ROOT
  constexpr std::string_view root = CORLUMO_SOURCE_ROOT;
  if (file.starts_with(root)) file.remove_prefix(root.size());
#endif
  return PanicLocation{std::string(file), where.line(), where.column()};
}

[[noreturn]] void on_terminate() {
  PanicInfo info;
  if (std::exception_ptr current = std::current_exception()) {
    info.payload = PanicInfo::Payload::Composed;
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      info.text = e.what();
    } catch (...) {
      info.payload = PanicInfo::Payload::Opaque;
    }
  }
  raise(info);
}

}  // namespace

void set_panic_hook(PanicHook hook) { g_hook.store(hook ? hook : standard_hook); }

void install_terminate_handler() { std::set_terminate(on_terminate); }

void panic(ConstantText message, std::source_location where) {
  raise(PanicInfo{PanicInfo::Payload::Constant, message.text, location_of(where)});
}

void panic_with(std::string message, std::source_location where) {
  raise(PanicInfo{PanicInfo::Payload::Composed, std::move(message), location_of(where)});
}

std::string panic_description(const PanicInfo& info) {
  std::string out = "panicked at ";
  if (info.location) {
    out += info.location->file + ":" + std::to_string(info.location->line) + ":" +
           std::to_string(info.location->column);
  } else {
    out += "unknown location";
  }
  if (info.payload != PanicInfo::Payload::Opaque) out += ":\n" + info.text;
  return out;
}

}  // namespace corlumo
