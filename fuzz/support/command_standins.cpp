// Decode-only stand-ins for the commands that touch files, processes or the
// network, and a runtime that runs every task at once on the calling thread
// or, while `g_refuse_tasks` is set, refuses it as a process that may start
// no more threads does.
// Each stand-in reads its arguments exactly as the real command does and
// answers with a value of the real command's type, so that the fuzzer drives
// the whole decoding and answering of dispatch_command and never writes
// anything.
#include "commands/commands.hpp"
#include "commands/decode.hpp"
#include "commands/system_report.hpp"
#include "common/utf8.hpp"
#include "common/errors.hpp"
#include "platform/runtime/runtime.hpp"

#include <cerrno>
#include <system_error>

#include "support/command_standins.hpp"

namespace corlumo {

bool g_refuse_tasks = false;

namespace runtime {
struct ThreadPool::State {};
ThreadPool::ThreadPool(const char*, std::size_t, std::size_t) {}
ThreadPool::~ThreadPool() = default;
int ThreadPool::try_submit(std::function<void()> job) {
  if (g_refuse_tasks) return EAGAIN;
  job();
  return 0;
}
void ThreadPool::submit(std::function<void()> job) {
  if (int e = try_submit(std::move(job))) throw std::system_error(e, std::generic_category());
}
ThreadPool& workers() {
  static ThreadPool pool("fuzz-workers", 0, 0);
  return pool;
}
ThreadPool& blocking_pool() {
  static ThreadPool pool("fuzz-blocking", 0, 0);
  return pool;
}
}  // namespace runtime

void download_task(Call call) {
  ArgDecoder decoder(call);
  std::string url, file_path;
  Headers headers;
  std::optional<std::string> body;
  std::optional<bool> no_proxy;
  ChannelPtr on_progress;
  if (!decoder.text("url", url) || !decoder.text("filePath", file_path) ||
      !decoder.headers("headers", headers) || !decoder.optional_text("body", body) ||
      !decoder.optional_bool("noProxy", no_proxy) || !decoder.channel("onProgress", on_progress))
    return call.reply->reject(decoder.error());
  on_progress->send(R"({"event":"Started","data":{"contentLength":null}})");
  answer_null(*call.reply);
}

void verify_file_task(Call call) {
  ArgDecoder args(call);
  std::string filepath, sha512;
  if (!args.text("filepath", filepath) || !args.text("sha512", sha512)) return call.reply->reject(args.error());
  answer_json(*call.reply, Json(false));
}

void install_mac_task(Call call) {
  ArgDecoder args(call);
  std::string zip_path;
  if (!args.text("zipPath", zip_path)) return call.reply->reject(args.error());
  auto home = call.app ? call.app->home_dir() : std::nullopt;
  if (!home) return call.reply->reject("unknown path");
  // The real command answers with the installed bundle's path, which is
  // built from the archive's contents: the zip path stands in for it.
  if (!utf8::is_valid(zip_path))
    return call.reply->reject(errors::json_error("path contains invalid UTF-8 characters"));
  answer_json(*call.reply, Json(zip_path));
}

Status fs_mkdir(const std::string&, std::optional<bool>) { return ok_status(); }
Status fs_remove(const std::string&) { return ok_status(); }
bool fs_exists(const std::string&) { return false; }
Status mac_open_app(const std::string&, const std::string&) { return ok_status(); }
Result<std::string> machine_uid() { return std::string("00000000-0000-0000-0000-000000000000"); }
std::optional<std::string> get_system_proxy() { return std::nullopt; }
std::optional<std::string> get_app_machine_code(const AppHandle* app) {
  if (app) (void)app->home_dir();
  return std::nullopt;
}

SystemReport collect_system_report() { return SystemReport{}; }
Result<OrderedJson> to_json(const SystemReport&) { return OrderedJson::object(); }

}  // namespace corlumo
