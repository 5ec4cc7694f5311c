// Test helpers for calling the page's commands the way the shell does: a
// stand-in application handle with recording progress channels, and a reply
// whose answer the test waits for (bounded).
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands/call.hpp"
#include "commands/dispatch.hpp"

namespace testsupport {

// Records every message; can be told to refuse them (a page gone away).
class RecordingChannel : public corlumo::Channel {
 public:
  explicit RecordingChannel(bool accept = true) : accept_(accept) {}
  bool send(std::string json_text) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(json_text));
    return accept_;
  }
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  bool accept_;
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
};

class FakeApp : public corlumo::AppHandle {
 public:
  std::optional<std::filesystem::path> home;
  std::shared_ptr<RecordingChannel> progress = std::make_shared<RecordingChannel>();

  std::optional<std::filesystem::path> home_dir() const override { return home; }
  corlumo::ChannelPtr channel(const corlumo::Json& ref) const override {
    if (ref.is_object() && ref.size() == 1 && ref.contains("$channel") && ref["$channel"].is_number_integer())
      return progress;
    return nullptr;
  }
};

struct Answer {
  bool ok = false;
  std::string text;  // JSON of the value, or the error text
  std::size_t messages_before = 0;  // progress messages sent before the answer
};

// Dispatches one call and waits (at most `limit`) for its answer.
inline Answer call(const std::shared_ptr<FakeApp>& app, const std::string& name, corlumo::Payload payload,
                   std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  auto reply = std::make_shared<corlumo::Reply>([promise, app](bool ok, std::string text) {
    promise->set_value(Answer{ok, std::move(text), app->progress->messages().size()});
  });
  corlumo::Call c{name, std::move(payload), app, reply};
  if (!corlumo::dispatch_command(std::move(c))) throw std::runtime_error("not a command: " + name);
  if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error(name + " did not answer");
  return future.get();
}

}  // namespace testsupport
