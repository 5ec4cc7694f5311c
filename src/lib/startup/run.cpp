/*
 * Starts the shell application by registering seven plugins and a command handler that forwards
 * each call to dispatch_command. It then builds the manifest on a separate thread with a large
 * stack, builds the app from it, runs the app and exits the process with the app's code. A failure
 * to create that thread or to build the app prints a message and aborts.
 */
#include "lib/startup/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "lib/commands/dispatch.hpp"
#include "shell/app.hpp"
#include "shell/manifest.hpp"
#include "shell/plugins.hpp"

namespace corlumo {

namespace {

// 8 * 1024 * 1024 = 8388608 bytes.
constexpr std::size_t kManifestStackSize = 8 * 1024 * 1024;

// Declared noreturn, so callers need no value after it, as in build_manifest_on_thread below.
[[noreturn]] void fatal(const std::string& message) {
  std::cerr << message << std::endl;
  std::abort();
}

// Builds the manifest on a thread of its own with an 8 MiB stack and waits
// for it.
shell::ApplicationManifest build_manifest_on_thread() {
  struct Job {
    // Empty until the thread stores build_context's result.
    std::optional<shell::ApplicationManifest> manifest;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kManifestStackSize);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        pthread_setname_np(pthread_self(), "shell-manifest");
        static_cast<Job*>(p)->manifest = build_context();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  // The attributes are destroyed before this check because they are no longer needed either way.
  if (rc != 0) {
    fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc) + " (os error " +
          std::to_string(rc) + ")");
  }
  // Joining before reading job.manifest makes the thread's write visible, and keeps job, which
  // lives on this stack, alive for the thread's whole run.
  pthread_join(thread, nullptr);
  return std::move(*job.manifest);
}

}  // namespace

void run() {
  shell::Builder builder;
  builder.plugin(shell::make_clipboard_plugin());
  builder.plugin(shell::make_shell_plugin());
  builder.plugin(shell::make_dialog_plugin());
  builder.plugin(shell::make_http_plugin());
  builder.plugin(shell::make_upload_plugin());
  builder.plugin(shell::make_system_info_plugin());
  builder.plugin(shell::make_app_config_plugin());

  // Registered before build, so that build receives a builder that already has its handler.
  builder.invoke_handler([](Call call) { return dispatch_command(std::move(call)); });

  shell::ApplicationManifest manifest = build_manifest_on_thread();

  shell::BuildResult built = builder.build(std::move(manifest));
  if (!built.app) fatal("error while running the corlumo shell application: " + built.error);

  // The run-event callback ignores every event.
  int code = built.app->run([](shell::App&, const shell::RunEvent&) {});
  // Flushes stdout, then ends the process with the app's exit code, so run never returns.
  std::fflush(stdout);
  std::exit(code);
}

}  // namespace corlumo
