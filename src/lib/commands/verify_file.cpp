/*
 * Rejects every verify_file call, replying that the command is unavailable.
 */
#include "lib/commands/commands.hpp"

namespace corlumo {

void verify_file_task(Call call) { call.reply->reject("verify_file is not available yet"); }

}  // namespace corlumo
