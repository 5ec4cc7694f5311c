/*
 * Rejects every install_mac call with a fixed not-available message.
 */
#include "lib/commands/commands.hpp"

namespace corlumo {

void install_mac_task(Call call) { call.reply->reject("install_mac is not available yet"); }

}  // namespace corlumo
