/*
 * Reads a call's named arguments one key at a time, keeping the first error, and turns values into
 * the compact JSON text that resolves a reply. Every reader goes through find, which stops on an
 * earlier failure or on a byte payload, and through fail, which records the text that error()
 * returns later. The writer walks the value itself so that each number with a fraction, at any
 * depth, goes through json_float_text, while every other value keeps the library's own dump.
 */
#include "commands/decode.hpp"

#include <charconv>
#include <cmath>

#include "common/errors.hpp"

namespace corlumo {

ArgDecoder::ArgDecoder(std::string_view command, const Payload& payload, const AppHandle* app)
    : command_(command), payload_(payload), app_(app) {}

// Always returns false, so a reader can end with `return fail(...)`. A second failure cannot
// follow, because find stops first, so error_ keeps the first text.
bool ArgDecoder::fail(std::string text) {
  failed_ = true;
  error_ = std::move(text);
  return false;
}

bool ArgDecoder::find(std::string_view key, const Json*& value) {
  value = nullptr;
  if (failed_) return false;
  if (std::holds_alternative<RawBytes>(payload_)) return fail(errors::bytes_payload(command_, key));
  const Json& args = std::get<Json>(payload_);
  // Argument values that are not an object, such as an array or null, leave every key absent:
  // required readers report a missing key and optional ones give nullopt.
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end()) value = &*it;
  }
  return true;
}

bool ArgDecoder::type_error(std::string_view key, const Json& found, std::string_view expected) {
  return fail(errors::wrong_type(command_, key, invalid_type_message(found, expected)));
}

bool ArgDecoder::text(std::string_view key, std::string& out) {
  const Json* v;
  if (!find(key, v)) return false;
  if (!v) return fail(errors::missing_key(command_, key));
  if (!v->is_string()) return type_error(key, *v, "a string");
  out = v->get<std::string>();
  return true;
}

bool ArgDecoder::optional_text(std::string_view key, std::optional<std::string>& out) {
  out.reset();
  const Json* v;
  if (!find(key, v)) return false;
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return type_error(key, *v, "a string");
  out = v->get<std::string>();
  return true;
}

bool ArgDecoder::optional_bool(std::string_view key, std::optional<bool>& out) {
  out.reset();
  const Json* v;
  if (!find(key, v)) return false;
  if (!v || v->is_null()) return true;
  if (!v->is_boolean()) return type_error(key, *v, "a boolean");
  out = v->get<bool>();
  return true;
}

bool ArgDecoder::headers(std::string_view key, Headers& out) {
  out.clear();
  const Json* v;
  if (!find(key, v)) return false;
  if (!v) return fail(errors::missing_key(command_, key));
  if (!v->is_object()) return type_error(key, *v, "a map");
  // The pairs are gathered in a local list so that `out` stays empty when a later value is not a
  // string; they follow the object's iteration order, which for Json is sorted by key.
  Headers h;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it->is_string()) return type_error(key, *it, "a string");
    h.emplace_back(it.key(), it->get<std::string>());
  }
  out = std::move(h);
  return true;
}

bool ArgDecoder::channel(std::string_view key, ChannelPtr& out) {
  out.reset();
  const Json* v;
  if (!find(key, v)) return false;
  if (!v) return fail(errors::missing_key(command_, key));
  // Without an application handle no reference resolves, so a present value, null included, is
  // reported as the wrong type rather than as a missing key.
  ChannelPtr ch = app_ ? app_->channel(*v) : nullptr;
  if (!ch) return type_error(key, *v, "a channel reference");
  out = std::move(ch);
  return true;
}

std::string invalid_type_message(const Json& found, std::string_view expected) {
  std::string what;
  // For the value 42 and "a string" expected, the text is "invalid type: integer `42`, expected a
  // string".
  switch (found.type()) {
    case Json::value_t::null: what = "null"; break;
    case Json::value_t::boolean: what = found.get<bool>() ? "boolean `true`" : "boolean `false`"; break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: what = "integer `" + found.dump() + "`"; break;
    case Json::value_t::number_float: what = "floating point `" + found.dump() + "`"; break;
    case Json::value_t::string:
      // The replace handler keeps a string that is not UTF-8 from throwing, so building the
      // message cannot fail.
      what = "string " + found.dump(-1, ' ', false, Json::error_handler_t::replace);
      break;
    case Json::value_t::array: what = "sequence"; break;
    case Json::value_t::object: what = "map"; break;
    // Binary values and every other kind not named above fall here.
    default: what = "bytes"; break;
  }
  return "invalid type: " + what + ", expected " + std::string(expected);
}

std::string json_float_text(double value) {
  if (!std::isfinite(value)) return "null";
  // The shortest digits that read back as this double, and their exponent.
  char buf[64];
  // This gives the shortest round-trip digits in scientific form: 45.0 gives "4.5e+01" and 0.0001
  // gives "1e-04". The sign is taken off below, so only the digits and the exponent remain.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  auto e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  // from_chars reads a leading '-' but not a '+', which is why only '+' is dropped above.
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);

  // value = 0.<digits> * 10^point
  const int k = static_cast<int>(digits.size());
  // Worked example: "4.5e+01" gives digits "45", exp10 1, k 2 and point 2.
  const int point = exp10 + 1;
  // Here every digit lies before the point: 45.0 (k 2, point 2) becomes "45" followed by ".0", and
  // zero, written "0e+00", becomes "0.0".
  if (k <= point && point <= 15) {
    out += digits;
    out.append(static_cast<std::size_t>(point - k), '0');
    out += ".0";
  } else if (0 < point && point <= 15) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (-4 < point && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += exp10 < 0 ? "e-" : "e+";
    std::string magnitude = std::to_string(exp10 < 0 ? -exp10 : exp10);
    // A one-digit exponent is padded to two digits.
    if (magnitude.size() < 2) out += '0';
    out += magnitude;
  }
  return out;
}

namespace {

// Compact JSON text as the JSON writer gives it, except that numbers with a
// fraction are written in their shortest round-tripping form. Strings and
// keys that are not UTF-8 make the writer throw.
template <class J>
void write_compact(const J& value, std::string& out) {
  switch (value.type()) {
    case J::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        // Each key goes through a string JSON value so that it is quoted and escaped like any
        // string; a key that is not UTF-8 throws here.
        out += J(it.key()).dump();
        out += ':';
        write_compact(it.value(), out);
      }
      out += '}';
      break;
    }
    case J::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        write_compact(element, out);
      }
      out += ']';
      break;
    }
    case J::value_t::number_float:
      // Only here does the output differ from dump(); integers, strings, booleans and null take
      // the default branch below.
      out += json_float_text(value.template get<double>());
      break;
    default:
      out += value.dump();
      break;
  }
}

template <class J>
Result<std::string> dump_compact(const J& value) {
  try {
    std::string out;
    write_compact(value, out);
    return out;
  } catch (const std::exception& e) {
    return Result<std::string>::failure(errors::json_error(e.what()));
  }
}

}  // namespace

Result<std::string> to_json_text(const Json& value) { return dump_compact(value); }
Result<std::string> to_json_text(const OrderedJson& value) { return dump_compact(value); }

// Reply ignores every answer after its first, so a reply that was already answered stays as it
// was.
template <class J>
static void answer_with(Reply& reply, const J& value) {
  auto text = to_json_text(value);
  if (text.ok()) {
    reply.resolve(std::move(text).value());
  } else {
    reply.reject(text.error());
  }
}

void answer_json(Reply& reply, const Json& value) { answer_with(reply, value); }
void answer_json(Reply& reply, const OrderedJson& value) { answer_with(reply, value); }
void answer_null(Reply& reply) { reply.resolve("null"); }

}  // namespace corlumo
