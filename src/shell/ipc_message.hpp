// The page's IPC messages as text: checked and parsed once, without a window,
// before anything runs.
#pragma once

#include <cstddef>
#include <cstdint>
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

// The id of a channel as the page sends it in place of an argument: the
// object {"$channel": <id>} with that one member, the id an unsigned 32-bit
// number. Nothing else is a channel.
std::optional<std::uint32_t> channel_reference_id(const Json& reference);

// Whether two keys are equal, in a time that does not depend on where they
// differ.
bool same_key(std::string_view a, std::string_view b);

// Whether the unparsed `text` holds a member "key" whose value is `key`,
// written as the page's JSON.stringify writes it: name and value in plain
// double quotes, blanks allowed around the colon. Only the frame that was
// given the key can write it, so a message without it is refused before
// its text is parsed; this says nothing about where the member stands, which
// the parsed message's `key` decides.
bool names_ipc_key(std::string_view text, std::string_view key);

}  // namespace corlumo::shell
