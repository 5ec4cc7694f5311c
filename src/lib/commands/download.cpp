/*
 * Rejects every download call with a fixed not-available message.
 */
#include "lib/commands/commands.hpp"

namespace corlumo {

void download_task(Call call) { call.reply->reject("download is not available yet"); }

}  // namespace corlumo
