#include "app/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#ifdef CORLUMO_WEBKIT_AUTOMATION
#include <fstream>
#include <sstream>

#include "platform/http/http.hpp"
#ifdef CORLUMO_WEBKIT_AUTOMATION
#include "platform/http/testing.hpp"
#endif
#include "shell/automation.hpp"
#endif

#include "commands/dispatch.hpp"
#include "app/callbacks.hpp"
#include "app/crash_report.hpp"
#include "app/diagnostics.hpp"
#include "app/panic.hpp"
#include "app/relaunch.hpp"
#include "shell/app.hpp"
#include "shell/exit_signals.hpp"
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

#ifdef CORLUMO_WEBKIT_AUTOMATION
  // The test build of tests/e2e: a W3C WebDriver may drive the window
  // "main", and the download servers of the suite may present certificates
  // of the suite's own authority.
  builder.automation(shell::make_webkit_automation());
  if (const char* ca = std::getenv("CORLUMO_E2E_TRUSTED_CA"); ca && *ca) {
    std::ifstream in(ca, std::ios::binary);
    std::ostringstream pem;
    pem << in.rdbuf();
    http::testing::trust_extra_ca(pem.str());
  }
#endif

  shell::ApplicationManifest manifest = build_manifest_on_thread();

  shell::BuildResult built = builder.build(std::move(manifest));
  if (!built.app) panic_with(std::string(startup::kCrashHeading) + ": " + built.error);

  // SIGTERM, SIGINT and SIGHUP ask the application to exit, as the desktop
  // would: held back and turned into a close request while the window "main"
  // exists.
  shell::ExitSignals exit_signals(*built.app);
  int code = built.app->run(&startup::on_run_event);
  std::fflush(stdout);
  std::exit(code);
}

}  // namespace corlumo
