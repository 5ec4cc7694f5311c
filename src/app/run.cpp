#include "app/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "commands/dispatch.hpp"
#include "app/callbacks.hpp"
#include "app/crash_report.hpp"
#include "app/diagnostics.hpp"
#include "app/panic.hpp"
#include "app/relaunch.hpp"
#include "shell/app.hpp"
#include "shell/manifest.hpp"
#include "shell/plugins.hpp"
#include "shell/single_instance.hpp"

namespace corlumo {

namespace {

constexpr std::size_t kManifestStackSize = 8 * 1024 * 1024;

// Builds the manifest on a thread of its own with an 8 MiB stack and waits
// for it.
shell::ApplicationManifest build_manifest_on_thread() {
  struct Job {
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
  if (rc != 0) {
    panic_with("unable to create thread with 8MiB stack: " +
               startup::debug_error(startup::os_error(rc)));
  }
  pthread_join(thread, nullptr);
  return std::move(*job.manifest);
}

}  // namespace

void run() {
  // Returns only when this start does not end here with a relaunch.
  startup::leave_installer_volume();
  startup::install_crash_hook();

  shell::Builder builder;
  builder.plugin(shell::make_single_instance_plugin(&startup::focus_main_window));
  builder.plugin(shell::make_clipboard_plugin());
  builder.plugin(shell::make_shell_plugin());
  builder.plugin(shell::make_dialog_plugin());
  builder.plugin(shell::make_http_plugin());
  builder.plugin(shell::make_upload_plugin());
  builder.plugin(shell::make_system_info_plugin());
  builder.plugin(shell::make_app_config_plugin());

  builder.invoke_handler([](Call call) { return dispatch_command(std::move(call)); });

  shell::ApplicationManifest manifest = build_manifest_on_thread();

  shell::BuildResult built = builder.build(std::move(manifest));
  if (!built.app) panic_with(std::string(startup::kCrashHeading) + ": " + built.error);

  int code = built.app->run(&startup::on_run_event);
  std::fflush(stdout);
  std::exit(code);
}

}  // namespace corlumo
