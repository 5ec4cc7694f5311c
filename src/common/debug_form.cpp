/*
 * Writes diagnostic lines and builds the debug forms of the texts, lists and errors those lines
 * contain. quoted walks its input one UTF-8 sequence at a time using utf8_sequence. It escapes
 * control characters, quotes and backslashes, and shows each stray byte as \xNN. list joins quoted
 * items. os_error maps an errno to a kind name and pairs it with the system's message, and error
 * formats that pair.
 */
#include "common/debug_form.hpp"

#include <cerrno>
#include <cstdio>

#include "common/errors.hpp"

namespace corlumo::debug_form {

void say(std::string_view line) {
  // The line feed is added first so that a single fwrite emits the whole line.
  std::string text(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, 0 if none.
std::size_t utf8_sequence(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t n;
  // lo and hi bound only the second byte; every later byte must be a plain continuation byte
  // 80..BF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // E0 followed by a byte below A0 would be an overlong three-byte form.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    // F0 below 90 would be overlong; F4 above 8F would pass U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid, so each remaining byte is shown
  // as \xNN.
  if (s.size() < n) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  return n;
}

const char* hex = "0123456789abcdef";

}  // namespace

std::string quoted(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    std::size_t n = utf8_sequence(text);
    // Only the first byte is escaped and skipped, so the scan picks up at the next byte: "\xE9a"
    // gives "\xe9a".
    if (n == 0) {
      auto c = static_cast<unsigned char>(text[0]);
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      text.remove_prefix(1);
      continue;
    }
    if (n == 1) {
      char c = text[0];
      switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\0': out += "\\0"; break;
        default:
          if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            auto u = static_cast<unsigned char>(c);
            out += "\\u{";
            if (u >= 16) out += hex[u >> 4];
            out += hex[u & 15];
            out += "}";
          } else {
            out += c;
          }
      }
    } else if (n == 2 && static_cast<unsigned char>(text[0]) == 0xC2 &&
               static_cast<unsigned char>(text[1]) < 0xA0) {
      // The C1 control characters U+0080..U+009F.
      auto u = static_cast<unsigned>(static_cast<unsigned char>(text[1]));
      out += "\\u{";
      out += hex[u >> 4];
      out += hex[u & 15];
      out += "}";
    } else {
      // Other valid multibyte sequences are copied unchanged.
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  out += "\"";
  return out;
}

std::string list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += quoted(items[i]);
  }
  return out + "]";
}

Error os_error(int errnum) {
  const char* kind;
  switch (errnum) {
    case ENOENT: kind = "NotFound"; break;
    case EACCES:
    case EPERM: kind = "PermissionDenied"; break;
    case EEXIST: kind = "AlreadyExists"; break;
    case ENOTDIR: kind = "NotADirectory"; break;
    case EISDIR: kind = "IsADirectory"; break;
    case ENOTEMPTY: kind = "DirectoryNotEmpty"; break;
    case EROFS: kind = "ReadOnlyFilesystem"; break;
    case ENOSPC: kind = "StorageFull"; break;
    case ELOOP: kind = "FilesystemLoop"; break;
    case EBUSY: kind = "ResourceBusy"; break;
    case EINVAL: kind = "InvalidInput"; break;
    case ENAMETOOLONG: kind = "InvalidFilename"; break;
    case EINTR: kind = "Interrupted"; break;
    case ENOMEM: kind = "OutOfMemory"; break;
    case EXDEV: kind = "CrossesDevices"; break;
    case ETXTBSY: kind = "ExecutableFileBusy"; break;
    case EAGAIN: kind = "WouldBlock"; break;
    // Any errno not listed, such as EPIPE, shows as Uncategorized, while its message still carries
    // the number.
    default: kind = "Uncategorized"; break;
  }
  return Error{kind, errors::os_error(errnum)};
}

std::string error(const Error& e) {
  return "Error { kind: " + e.kind + ", message: " + quoted(e.message) + " }";
}

}  // namespace corlumo::debug_form
