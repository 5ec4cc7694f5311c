// The switch of the fuzz runtime (command_standins.cpp).
#pragma once

namespace corlumo {

// While set, the runtime starts no task: each is refused with EAGAIN.
extern bool g_refuse_tasks;

}  // namespace corlumo
