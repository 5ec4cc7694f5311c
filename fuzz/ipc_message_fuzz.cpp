// The page's IPC messages as the shell reads them, before anything runs.
//
// Input: the message text. Every text gets exactly one outcome: a message to
// route or the error that answers it. The error is valid UTF-8 (it goes back
// to the page as a JSON string) and names itself as an IPC message error; an
// accepted message nests no deeper than the limit, its arguments are a JSON
// object (or raw bytes), and everything in it can be written back as JSON
// and read again unchanged. The check for the launch key that comes before
// parsing finds the key only where the text holds it, and finds it in every
// accepted call as the page's bindings write it with the key.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "shell/ipc_message.hpp"
#include "support/fuzz_check.hpp"

namespace {

using namespace corlumo;

int depth_of(const Json& v) {
  if (!v.is_structured()) return 0;
  int deepest = 0;
  for (const auto& item : v) deepest = std::max(deepest, depth_of(item));
  return deepest + 1;
}

// The JSON text of a value; empty when it cannot be written (invalid UTF-8).
std::string written(const Json& v) {
  try {
    return v.dump();
  } catch (const Json::exception&) {
    return {};
  }
}

// A launch key as the shell makes them: 32 lower-case hexadecimal digits.
constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  if (shell::names_ipc_key(text, kKey)) FUZZ_CHECK(text.find(kKey) != std::string_view::npos, text);
  auto outcome = shell::parse_ipc_message(text);

  if (auto* error = std::get_if<std::string>(&outcome)) {
    FUZZ_CHECK(error->rfind("invalid IPC message: ", 0) == 0, *error);
    const std::string answer = written(Json(*error));
    FUZZ_CHECK(!answer.empty(), *error);
    FUZZ_CHECK(Json::parse(answer) == Json(*error), *error);
    return 0;
  }

  auto& message = std::get<shell::IpcMessage>(outcome);
  FUZZ_CHECK(!written(Json(message.cmd)).empty(), message.cmd);
  if (message.key) FUZZ_CHECK(!written(Json(*message.key)).empty(), *message.key);
  if (auto* args = std::get_if<Json>(&message.payload)) {
    FUZZ_CHECK(args->is_object(), text);
    // The message itself counts as one level around its arguments.
    FUZZ_CHECK(depth_of(*args) + 1 <= shell::kMaxIpcNesting, text);
    const std::string again = written(*args);
    FUZZ_CHECK(!again.empty(), text);
    FUZZ_CHECK(Json::parse(again) == *args, text);
    // The call as the page writes it, with the key: JSON.stringify's form.
    const std::string keyed = written(Json{{"cmd", message.cmd}, {"args", *args}, {"key", kKey}});
    FUZZ_CHECK(shell::names_ipc_key(keyed, kKey), keyed);
  }
  return 0;
}
