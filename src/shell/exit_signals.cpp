#include "shell/exit_signals.hpp"

#include <glib-unix.h>

#include <csignal>

#include "shell/app.hpp"

namespace corlumo::shell {

ExitSignals::ExitSignals(App& app) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    // GLib takes the signal in its own handler and runs this callback in a
    // later turn of the main loop, where the App may be used.
    sources_.push_back(g_unix_signal_add(
        signal,
        [](gpointer data) -> gboolean {
          static_cast<App*>(data)->request_exit();
          return G_SOURCE_CONTINUE;
        },
        &app));
  }
}

ExitSignals::~ExitSignals() {
  for (unsigned id : sources_) g_source_remove(id);
}

}  // namespace corlumo::shell
