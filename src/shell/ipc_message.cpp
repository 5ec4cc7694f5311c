/*
 * Turns the page's IPC message text into an IpcMessage, or into an error string that answers it.
 * Cheap scans of the raw text come first: size, raw NUL bytes and nesting depth. Only then does
 * the JSON parser run, after which "cmd", an optional string "key", and either base64 "bytes" or
 * an "args" object are taken out. The other helpers recognise a channel placeholder in the
 * arguments, compare keys byte by byte over their whole length, and find the key member in the
 * unparsed text.
 */
#include "shell/ipc_message.hpp"

#include <cstdint>
#include <vector>

namespace corlumo::shell {

namespace {

// Standard base64 with '=' padding, whose length must be a multiple of 4; empty text gives an
// empty vector. Example: sextets 19, 22, 4 and one pad give n = 5071104, which pushes bytes 77 and
// 97 and drops the third.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  // Three bytes per group is an upper bound, reached when there is no padding.
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + static_cast<std::size_t>(j)];
      // '=' counts as padding only in the last group and only at its third or fourth place, so
      // "A=B=" fails at its second character.
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        v[j] = 0;
        ++pad;
      } else {
        // A real character after padding, as in "AB=C", is refused.
        if (pad) return std::nullopt;
        v[j] = value(c);
        if (v[j] < 0) return std::nullopt;
      }
    }
    // Packs the four 6-bit values into 24 bits, high sextet first.
    std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                      (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

// Counts '[' and '{' depth outside JSON strings and stops at the first level past kMaxIpcNesting,
// so the 257th opener already returns true. Unbalanced closers only lower the count; the parser
// reports them.
bool nested_too_deeply(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (in_string) {
      // Skips the escaped character so that \" does not end the string.
      if (ch == '\\') ++i;
      else if (ch == '"') in_string = false;
    } else if (ch == '"') {
      in_string = true;
    } else if (ch == '[' || ch == '{') {
      if (++depth > kMaxIpcNesting) return true;
    } else if (ch == ']' || ch == '}') {
      --depth;
    }
  }
  return false;
}

// What the parser found wrong, without its own prefix and without the text
// it last read (which may be long).
std::string parse_reason(const Json::exception& e) {
  std::string what = e.what();
  // Strips the prefix only when the message starts with it and a "] " follows.
  if (auto close = what.find("] "); what.rfind("[json.exception", 0) == 0 && close != std::string::npos) {
    what.erase(0, close + 2);
  }
  if (auto last = what.find("; last read: "); last != std::string::npos) what.resize(last);
  return what;
}

}  // namespace

std::variant<IpcMessage, std::string> parse_ipc_message(std::string_view text) {
  // Checked first, so every later scan runs over bounded text.
  if (text.size() > kMaxIpcMessageBytes) {
    return std::string(kIpcMessageTooLong);
  }
  // A JSON text holds U+0000 only escaped; the parser would take a raw one
  // for the end of the text and run what stands before it.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    return "invalid IPC message: not JSON text (U+0000 at byte " + std::to_string(nul) + ")";
  }
  // Refused before parsing, so no parsed value holds more levels than the limit.
  if (nested_too_deeply(text)) {
    return "invalid IPC message: arrays and objects nested more than " + std::to_string(kMaxIpcNesting) +
           " levels deep";
  }
  Json msg;
  try {
    msg = Json::parse(text);
  } catch (const Json::parse_error& e) {
    const std::string reason = parse_reason(e);
    if (reason.find("surrogate") != std::string::npos) {
      // A JavaScript string may hold half of a surrogate pair, which no
      // UTF-8 text can carry.
      return std::string("invalid IPC message: a string holds a lone surrogate (") + reason + ")";
    }
    return "invalid IPC message: not JSON text (" + reason + ")";
  } catch (const Json::exception& e) {
    // A number too large for a double (1e999) is refused by the parser with
    // an error of its own kind, and no other kind may escape into the
    // web view's signal handler.
    return "invalid IPC message: not JSON text (" + parse_reason(e) + ")";
  }
  // Anything else, including an array or a non-string "cmd", gets the same answer.
  if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
    return std::string("invalid IPC message: expected an object with the command name in \"cmd\"");
  }
  IpcMessage out;
  out.cmd = msg["cmd"].get<std::string>();
  // A "key" that is not a string is ignored and leaves `key` empty.
  if (auto key = msg.find("key"); key != msg.end() && key->is_string()) out.key = key->get<std::string>();
  // The payload when neither "bytes" nor "args" is given.
  out.payload = Json::object();
  // "bytes" takes precedence: when it is present, "args" is never read, and any non-string value
  // is an error.
  if (msg.contains("bytes")) {
    auto decoded = msg["bytes"].is_string() ? base64_decode(msg["bytes"].get_ref<const std::string&>())
                                            : std::nullopt;
    if (!decoded) return std::string("invalid IPC message: \"bytes\" must be base64 text");
    out.payload = RawBytes{std::move(*decoded)};
  } else if (auto args = msg.find("args"); args != msg.end() && !args->is_null()) {
    if (!args->is_object()) return std::string("invalid IPC message: \"args\" must be an object");
    out.payload = std::move(*args);
  }
  return out;
}

// Accepts only an object with exactly one member, "$channel".
std::optional<std::uint32_t> channel_reference_id(const Json& reference) {
  if (!reference.is_object() || reference.size() != 1 || !reference.contains("$channel")) {
    return std::nullopt;
  }
  const Json& id = reference["$channel"];
  // Integers only: floats and negative signed values fail here.
  if (!id.is_number_unsigned() && !(id.is_number_integer() && id.get<std::int64_t>() >= 0)) {
    return std::nullopt;
  }
  auto v = id.get<std::uint64_t>();
  // For example, 4294967296 does not fit 32 bits and gives no id.
  if (v > 0xffffffffULL) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

bool same_key(std::string_view a, std::string_view b) {
  // Only the length comparison returns early; equal-length keys are read to the end.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Tries every occurrence of "key" written in quotes, including one inside another string, until
// one is followed by a colon and a quoted value equal to `key`.
bool names_ipc_key(std::string_view text, std::string_view key) {
  static constexpr std::string_view kName = "\"key\"";
  const auto skip_blanks = [&](std::size_t i) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    return i;
  };
  for (std::size_t at = text.find(kName); at != std::string_view::npos; at = text.find(kName, at + 1)) {
    std::size_t i = skip_blanks(at + kName.size());
    if (i == text.size() || text[i] != ':') continue;
    i = skip_blanks(i + 1);
    if (i == text.size() || text[i] != '"') continue;
    ++i;
    // At least one character must remain after the value for its closing quote, which keeps text[i
    // + key.size()] in range. With key "abc" and the text ending in "abc, the remainder is 3 and
    // the member is skipped.
    if (text.size() - i <= key.size()) continue;
    if (same_key(text.substr(i, key.size()), key) && text[i + key.size()] == '"') return true;
  }
  return false;
}

}  // namespace corlumo::shell
