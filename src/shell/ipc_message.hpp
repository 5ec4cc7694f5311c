// The page's IPC messages as text: checked and parsed once, without a window,
// before anything runs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "commands/call.hpp"

namespace corlumo::shell {

// The longest message accepted, in bytes of its UTF-8 text: far above
// anything the page sends, and small enough that a message is parsed
// without holding up the window.
inline constexpr std::size_t kMaxIpcMessageBytes = 16u << 20;
inline constexpr std::string_view kIpcMessageTooLong = "invalid IPC message: longer than 16 MiB";

// How deeply arrays and objects of a message may nest, the message itself
// and its `args` counted. Copying or writing a JSON value recurses once per
// level, so a short message nested a hundred thousand levels deep would
// otherwise exhaust the main thread's stack; the page's calls nest a few
// levels.
inline constexpr int kMaxIpcNesting = 256;

struct IpcMessage {
  std::string cmd;
  Payload payload;                 // `args` (an object, {} when absent) or the decoded `bytes`
  std::optional<std::string> key;  // the page's launch key, when the message carries one
};

// The message, or the error that answers it ("invalid IPC message: ...").
std::variant<IpcMessage, std::string> parse_ipc_message(std::string_view text);

}  // namespace corlumo::shell
