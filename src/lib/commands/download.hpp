// The transfer behind the `download` command: one HTTP(S) request whose body
// streams into a file, with a progress message on the channel after every
// received chunk.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "lib/commands/call.hpp"
#include "lib/commands/decode.hpp"

namespace corlumo {

// Runs the whole transfer on the calling thread; nullopt on success,
// otherwise the error text. The file, once created, stays on disk whatever
// happens afterwards.
std::optional<std::string> download_stream(const std::string& url, const std::string& file_path,
                                           const Headers& headers,
                                           const std::optional<std::string>& body,
                                           std::optional<bool> no_proxy, const ChannelPtr& progress);

// The longest time a transfer may go without receiving a byte before it fails
// with a request error (60 s). Tests shorten it.
std::chrono::milliseconds download_stall_limit();
void set_download_stall_limit(std::chrono::milliseconds limit);

}  // namespace corlumo
