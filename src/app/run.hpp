// The back end's start-up: builds the shell with its plugins, the command
// handler and the manifest, and runs the event loop. Never returns.
#pragma once

namespace corlumo {

[[noreturn]] void run();

}  // namespace corlumo
