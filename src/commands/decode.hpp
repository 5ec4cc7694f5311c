// Argument decoding and answer writing for the page's commands.
//
// Decoding: make one ArgDecoder per call and read the keys in the command's
// order. Each reader returns false at the first failure; from then on every
// reader returns false and error() holds the text of that first failure, ready
// for `reply->reject(...)`:
//
//   ArgDecoder args(call);
//   std::string url; Headers headers; std::optional<bool> no_proxy; ChannelPtr progress;
//   if (!args.text("url", url) || !args.headers("headers", headers) ||
//       !args.optional_bool("noProxy", no_proxy) || !args.channel("onProgress", progress))
//     return call.reply->reject(args.error());
//
// Kinds: text (a string; absent -> missing key, null or another type -> type
// error), optional text / optional boolean (absent or null -> nullopt, another
// type -> type error), header object (an object of strings), progress channel
// (the reference {"$channel": <id>} resolved through AppHandle::channel).
// A raw byte payload fails every reader, optional keys included. Keys the
// command does not read are ignored.
//
// Answering: answer_json() writes a value as compact JSON and resolves the
// reply, or rejects it with "JSON error: <message>" when the value cannot be
// written; answer_result() does the same for a Result, rejecting with its
// error text unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "commands/call.hpp"
#include "common/result.hpp"

namespace corlumo {

using Headers = std::vector<std::pair<std::string, std::string>>;

class ArgDecoder {
 public:
  explicit ArgDecoder(const Call& call) : ArgDecoder(call.name, call.payload, call.app.get()) {}
  // The decoder reads `payload` in place: it must outlive the decoder.
  ArgDecoder(std::string_view command, const Payload& payload, const AppHandle* app);
  ArgDecoder(std::string_view command, Payload&& payload, const AppHandle* app) = delete;

  bool text(std::string_view key, std::string& out);
  bool optional_text(std::string_view key, std::optional<std::string>& out);
  bool optional_bool(std::string_view key, std::optional<bool>& out);
  bool headers(std::string_view key, Headers& out);
  bool channel(std::string_view key, ChannelPtr& out);

  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }

 private:
  // Looks `key` up; false (with the error set) for a byte payload.
  bool find(std::string_view key, const Json*& value);
  bool fail(std::string text);
  bool type_error(std::string_view key, const Json& found, std::string_view expected);

  std::string command_;
  const Payload& payload_;
  const AppHandle* app_;
  bool failed_ = false;
  std::string error_;
};

// How the JSON reader names a value of the wrong type: "invalid type: <what
// was found>, expected <expected>".
std::string invalid_type_message(const Json& found, std::string_view expected);

// A JSON number with a fraction in the shortest text that reads back as the
// same double; "null" when it is not finite. Plain notation for magnitudes
// from 1e-4 up to 1e15 ("0.1", "45.0", "0.0001"), else an exponent with its
// sign and at least two digits ("1e-07", "1.5e+20").
std::string json_float_text(double value);

// Compact JSON text of a value, or the "JSON error: ..." text. Numbers with
// a fraction are written by json_float_text.
Result<std::string> to_json_text(const Json& value);
Result<std::string> to_json_text(const OrderedJson& value);

void answer_json(Reply& reply, const Json& value);
void answer_json(Reply& reply, const OrderedJson& value);
void answer_null(Reply& reply);

template <class T>
void answer_result(Reply& reply, const Result<T>& result) {
  if (!result.ok()) return reply.reject(result.error());
  if constexpr (std::is_same_v<T, Unit>) {
    answer_null(reply);
  } else {
    answer_json(reply, result.value());
  }
}

}  // namespace corlumo
