// dispatch_command with arbitrary payloads for every command name.
//
// Input: the first line names the command (one of the twelve or anything
// else), with a leading "!" when the runtime is to refuse every task (as a
// process that may start no more threads); the rest is the payload: JSON
// text, or raw bytes when it is not JSON or starts with "\x00". Every call of one of the twelve is answered
// exactly once, before the task ends, with compact JSON text or an error text
// in UTF-8; any other name is left unanswered. Progress messages are JSON.
#include <cstdint>
#include <cstddef>
#include <filesystem>

#include "commands/dispatch.hpp"
#include "common/utf8.hpp"
#include "support/command_standins.hpp"
#include "support/fuzz_check.hpp"

namespace {

using namespace corlumo;

const char* const kCommands[] = {
    "get_env",     "fs_mkdir",     "download",        "fs_remove",        "fs_exists",
    "verify_file", "install_mac",  "machine_uid",     "mac_open_app",     "get_system_info",
    "get_system_proxy", "get_app_machine_code"};

class CheckedChannel : public Channel {
 public:
  bool send(std::string json_text) override {
    FUZZ_CHECK(!Json::parse(json_text, nullptr, false).is_discarded(), json_text);
    return true;
  }
};

class FuzzApp : public AppHandle {
 public:
  std::optional<std::filesystem::path> home_dir() const override { return "/nonexistent/fuzz-home"; }
  ChannelPtr channel(const Json& reference) const override {
    if (!reference.is_object() || reference.size() != 1 || !reference.contains("$channel")) return nullptr;
    if (!reference["$channel"].is_number_unsigned()) return nullptr;
    return std::make_shared<CheckedChannel>();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = fuzz::as_text(data, size);
  std::string name(fuzz::take_line(rest));
  g_refuse_tasks = !name.empty() && name.front() == '!';
  if (g_refuse_tasks) name.erase(0, 1);
  bool known = false;
  for (const char* c : kCommands) known = known || name == c;

  Payload payload;
  if (!rest.empty() && rest.front() == '\0') {
    payload = RawBytes{std::vector<std::uint8_t>(rest.begin() + 1, rest.end())};
  } else {
    Json args = Json::parse(rest, nullptr, false);
    if (args.is_discarded()) {
      payload = RawBytes{std::vector<std::uint8_t>(rest.begin(), rest.end())};
    } else {
      payload = std::move(args);
    }
  }

  int answers = 0;
  bool ok = false;
  std::string text;
  auto reply = std::make_shared<Reply>([&](bool is_ok, std::string t) {
    ++answers;
    ok = is_ok;
    text = std::move(t);
  });
  bool handled = dispatch_command(Call{name, std::move(payload), std::make_shared<FuzzApp>(), reply});
  FUZZ_CHECK(handled == known, name);
  if (!known) {
    FUZZ_CHECK(answers == 0, name);
    return 0;
  }
  FUZZ_CHECK(answers == 1, name);
  if (ok) {
    Json value = Json::parse(text, nullptr, false);
    FUZZ_CHECK(!value.is_discarded(), text);
  } else {
    FUZZ_CHECK(!text.empty(), name);
    FUZZ_CHECK(utf8::is_valid(text), text);
  }
  return 0;
}
