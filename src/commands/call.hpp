// The call model shared by the shell and the command handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace corlumo {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// A raw byte payload, which the page may send instead of named arguments.
struct RawBytes {
  std::vector<std::uint8_t> data;
};

// The arguments of a call: a JSON object of named values, or raw bytes.
using Payload = std::variant<Json, RawBytes>;

// One IPC channel towards the page. `send` may be called from any thread; it
// returns false when the message cannot be delivered (the page went away).
class Channel {
 public:
  virtual ~Channel() = default;
  virtual bool send(std::string json_text) = 0;
};
using ChannelPtr = std::shared_ptr<Channel>;

// The answer of one call. Exactly one of `resolve` / `reject` takes effect;
// later answers are ignored. Thread-safe: a task answers from whatever thread
// it ends on, and the shell hands the answer to its main thread itself.
class Reply {
 public:
  // ok == true: `text` is the compact JSON of the value;
  // ok == false: `text` is the error text.
  using Sink = std::function<void(bool ok, std::string text)>;

  explicit Reply(Sink sink) : sink_(std::move(sink)) {}
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  void resolve(std::string json_text) { answer(true, std::move(json_text)); }
  void reject(std::string error_text) { answer(false, std::move(error_text)); }
  bool answered() const { return answered_.load(); }

 private:
  void answer(bool ok, std::string text) {
    if (answered_.exchange(true)) return;
    if (sink_) sink_(ok, std::move(text));
  }
  Sink sink_;
  std::atomic<bool> answered_{false};
};
using ReplyPtr = std::shared_ptr<Reply>;

// What the shell offers to commands that take the application handle, and to
// the decoding of progress channels.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // The user's home folder as the shell's path resolver knows it.
  virtual std::optional<std::filesystem::path> home_dir() const = 0;
  // Resolves a channel reference sent by the page (see docs/ipc.md);
  // nullptr when the value is no channel reference.
  virtual ChannelPtr channel(const Json& reference) const = 0;
};
using AppHandlePtr = std::shared_ptr<AppHandle>;

struct Call {
  std::string name;
  Payload payload;
  AppHandlePtr app;
  ReplyPtr reply;
};

}  // namespace corlumo
