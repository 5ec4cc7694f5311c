/*
 * Decodes named command arguments and writes replies as JSON text. An ArgDecoder reads one key per
 * call from a payload that is either a JSON value or raw bytes. The first failure sets failed_ and
 * its message, and every later call returns false at once. So a chain such as a(...) && b(...)
 * stops at the first error, and error() reports that one. answer_json dumps a value as compact
 * text and resolves the reply, or rejects it with a JSON error when the dump throws.
 */
#include "lib/commands/decode.hpp"

#include "lib/common/errors.hpp"

namespace corlumo {

ArgDecoder::ArgDecoder(std::string_view command, const Payload& payload, const AppHandle* app)
    : command_(command), payload_(payload), app_(app) {}

bool ArgDecoder::fail(std::string text) {
  failed_ = true;
  error_ = std::move(text);
  return false;
}

// A payload that is not an object leaves value null, so every key reads as missing, not as a type
// error.
bool ArgDecoder::find(std::string_view key, const Json*& value) {
  value = nullptr;
  if (failed_) return false;
  // Any key read from a raw-bytes payload fails, since raw bytes carry no named keys.
  if (std::holds_alternative<RawBytes>(payload_)) return fail(errors::bytes_payload(command_, key));
  const Json& args = std::get<Json>(payload_);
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
  // A required key that is absent fails here; a null value falls through and fails as "invalid
  // type: null, expected a string".
  if (!v) return fail(errors::missing_key(command_, key));
  if (!v->is_string()) return type_error(key, *v, "a string");
  out = v->get<std::string>();
  return true;
}

bool ArgDecoder::optional_text(std::string_view key, std::optional<std::string>& out) {
  out.reset();
  const Json* v;
  if (!find(key, v)) return false;
  // Optional keys treat an absent key and a null value alike, as unset.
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
  Headers h;
  for (auto it = v->begin(); it != v->end(); ++it) {
    // One non-string header value fails the whole map, and out stays cleared.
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
  // Without an app handle no value resolves, so the key fails as a type error.
  ChannelPtr ch = app_ ? app_->channel(*v) : nullptr;
  if (!ch) return type_error(key, *v, "a channel reference");
  out = std::move(ch);
  return true;
}

std::string invalid_type_message(const Json& found, std::string_view expected) {
  std::string what;
  switch (found.type()) {
    case Json::value_t::null: what = "null"; break;
    // For example, finding 5 where "a string" is expected gives "invalid type: integer `5`,
    // expected a string".
    case Json::value_t::boolean: what = found.get<bool>() ? "boolean `true`" : "boolean `false`"; break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: what = "integer `" + found.dump() + "`"; break;
    case Json::value_t::number_float: what = "floating point `" + found.dump() + "`"; break;
    case Json::value_t::string:
      // The replace handler keeps a string with invalid UTF-8 from throwing while the message is
      // built.
      what = "string " + found.dump(-1, ' ', false, Json::error_handler_t::replace);
      break;
    case Json::value_t::array: what = "sequence"; break;
    case Json::value_t::object: what = "map"; break;
    default: what = "bytes"; break;
  }
  return "invalid type: " + what + ", expected " + std::string(expected);
}

template <class J>
static Result<std::string> dump_compact(const J& value) {
  // dump throws on strings that are not valid UTF-8; the exception text becomes a "JSON error:
  // ..." failure instead of propagating.
  try {
    return value.dump();
  } catch (const std::exception& e) {
    return Result<std::string>::failure(errors::json_error(e.what()));
  }
}

Result<std::string> to_json_text(const Json& value) { return dump_compact(value); }
Result<std::string> to_json_text(const OrderedJson& value) { return dump_compact(value); }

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
// resolve receives the literal JSON text null.
void answer_null(Reply& reply) { reply.resolve("null"); }

}  // namespace corlumo
