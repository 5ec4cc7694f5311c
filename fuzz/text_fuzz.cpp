// The debug forms of the diagnostic lines, the UTF-8 repair and the JSON
// number text.
//
// Input: the first byte picks the helper, the rest is its text.
//  - debug_form::quoted: valid UTF-8 without control characters, in double
//    quotes, and reading its escapes back gives the text byte for byte;
//    debug_form::list of the text's lines is those forms joined by ", ".
//  - utf8::lossy: valid UTF-8, unchanged for valid text, the same when
//    repaired twice, never longer than three bytes per input byte.
//  - json_float_text of the first 8 bytes as a double: reads back as the same
//    double, and always has a fraction or an exponent.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "commands/decode.hpp"
#include "common/debug_form.hpp"
#include "common/utf8.hpp"
#include "support/fuzz_check.hpp"

namespace {

using namespace corlumo;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads a debug form back; nullopt when it is not one.
std::optional<std::string> unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < q.size(); ++i) {
    char c = q[i];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= q.size()) return std::nullopt;
    switch (q[i]) {
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case '0': out += '\0'; break;
      case 'x': {
        if (i + 2 >= q.size()) return std::nullopt;
        int a = hex_digit(q[i + 1]), b = hex_digit(q[i + 2]);
        if (a < 0 || b < 0) return std::nullopt;
        out += static_cast<char>(a * 16 + b);
        i += 2;
        break;
      }
      case 'u': {
        if (i + 1 >= q.size() || q[i + 1] != '{') return std::nullopt;
        auto close = q.find('}', i);
        if (close == std::string_view::npos || close == i + 2) return std::nullopt;
        unsigned v = 0;
        for (std::size_t k = i + 2; k < close; ++k) {
          int d = hex_digit(q[k]);
          if (d < 0) return std::nullopt;
          v = v * 16 + static_cast<unsigned>(d);
        }
        if (v < 0x80) {
          out += static_cast<char>(v);
        } else if (v < 0x800) {
          out += static_cast<char>(0xC0 | (v >> 6));
          out += static_cast<char>(0x80 | (v & 0x3F));
        } else {
          return std::nullopt;  // only control characters are written this way
        }
        i = close;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

void check_quoted(std::string_view text) {
  std::string q = debug_form::quoted(text);
  FUZZ_CHECK(utf8::is_valid(q), q);
  for (unsigned char c : q) FUZZ_CHECK(c >= 0x20 && c != 0x7f, q);
  auto back = unquote(q);
  FUZZ_CHECK(back.has_value(), q);
  FUZZ_CHECK(*back == text, q);

  std::vector<std::string> items;
  std::string_view rest = text;
  while (!rest.empty()) items.emplace_back(fuzz::take_line(rest));
  std::string expected = "[";
  for (std::size_t i = 0; i < items.size(); ++i) expected += (i ? ", " : "") + debug_form::quoted(items[i]);
  expected += "]";
  FUZZ_CHECK(debug_form::list(items) == expected, expected);
}

void check_lossy(std::string_view text) {
  std::string repaired = utf8::lossy(text);
  FUZZ_CHECK(utf8::is_valid(repaired), repaired);
  if (utf8::is_valid(text)) FUZZ_CHECK(repaired == text, repaired);
  FUZZ_CHECK(utf8::lossy(repaired) == repaired, repaired);
  FUZZ_CHECK(repaired.size() <= 3 * text.size(), repaired);
}

void check_float(std::string_view bytes) {
  if (bytes.size() < sizeof(double)) return;
  double value;
  std::memcpy(&value, bytes.data(), sizeof value);
  std::string text = json_float_text(value);
  if (!std::isfinite(value)) {
    FUZZ_CHECK(text == "null", text);
    return;
  }
  FUZZ_CHECK(text.find_first_of(".e") != std::string::npos, text);
  double back = std::strtod(text.c_str(), nullptr);
  FUZZ_CHECK(std::memcmp(&back, &value, sizeof value) == 0 || (back == 0 && value == 0), text);
  FUZZ_CHECK(std::signbit(back) == std::signbit(value), text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text = fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: check_quoted(text); break;
    case 1: check_lossy(text); break;
    default: check_float(text); break;
  }
  return 0;
}
