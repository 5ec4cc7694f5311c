// The page's IPC messages as the shell reads them, before anything runs.
//
// Input: the message text. Every text gets exactly one outcome: a message to
// route or the error that answers it. The error is valid UTF-8 (it goes back
// to the page as a JSON string) and names itself as an IPC message error; an
// accepted message nests no deeper than the limit, its arguments are a JSON
// object (or raw bytes), and everything in it can be written back as JSON
// and read again unchanged.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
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
  }
  return 0;
}
