// What the benchmark programs hand the command handler: an application
// without a home folder whose download channel only counts its messages.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "commands/call.hpp"

namespace corlumo::bench {

class CountingChannel : public Channel {
 public:
  bool send(std::string) override {
    ++count;
    return true;
  }
  std::atomic<std::uint64_t> count{0};
};

class BenchApp : public AppHandle {
 public:
  std::shared_ptr<CountingChannel> progress = std::make_shared<CountingChannel>();
  std::optional<std::filesystem::path> home_dir() const override { return std::nullopt; }
  ChannelPtr channel(const Json&) const override { return progress; }
};

}  // namespace corlumo::bench
