#pragma once

#include "commands/call.hpp"

namespace corlumo {

// The back end's entry for the page's own commands. Returns true when the name
// is one of the twelve commands (the call is then answered, at once or later by
// a task), false when it is none of them (the reply is left untouched and the
// shell rejects the call with "Command <name> not found").
bool dispatch_command(Call call);

}  // namespace corlumo
