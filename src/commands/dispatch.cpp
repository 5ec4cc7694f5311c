/*
 * Routes a page command by name to its handler and reports whether the name was known. Synchronous
 * commands decode their arguments with ArgDecoder, run on the calling thread and answer before
 * dispatch_command returns. download, verify_file and install_mac pass the whole call to the
 * runtime's workers and answer later. An unknown name returns false, and its reply is not answered
 * here.
 */
#include "commands/dispatch.hpp"

#include "commands/commands.hpp"
#include "commands/decode.hpp"
#include "commands/system_report.hpp"
#include "common/errors.hpp"
#include "platform/runtime/runtime.hpp"

namespace corlumo {
namespace {

// A task that cannot start (the workers have no thread, and the process may
// start no more) is answered here with the operating system's error text;
// the handler itself never throws.
void spawn_task(void (*task)(Call), Call call) {
  // The reply pointer is copied before the call is moved into the task, because after the move
  // call.reply no longer holds it and the failure path below still has to reject.
  ReplyPtr reply = call.reply;
  // A zero from try_spawn means the task started. Any other value is an error number, and that
  // error text is the only answer the call gets.
  if (int e = runtime::try_spawn([task, c = std::move(call)]() mutable { task(std::move(c)); }))
    reply->reject(errors::os_error(e));
}

void run_get_env(const Call& call) {
  ArgDecoder args(call);
  std::string name;
  if (!args.text("name", name)) return call.reply->reject(args.error());
  auto value = get_env(name);
  // An unset variable, or one whose value is not valid UTF-8, is answered with null, not an error.
  if (!value) return answer_null(*call.reply);
  answer_json(*call.reply, Json(*value));
}

void run_fs_mkdir(const Call& call) {
  ArgDecoder args(call);
  std::string path;
  // recursive stays nullopt when the key is absent or null, and fs_mkdir receives it as nullopt.
  std::optional<bool> recursive;
  if (!args.text("path", path) || !args.optional_bool("recursive", recursive))
    return call.reply->reject(args.error());
  answer_result(*call.reply, fs_mkdir(path, recursive));
}

void run_fs_remove(const Call& call) {
  ArgDecoder args(call);
  std::string dir;
  if (!args.text("dir", dir)) return call.reply->reject(args.error());
  answer_result(*call.reply, fs_remove(dir));
}

void run_fs_exists(const Call& call) {
  ArgDecoder args(call);
  std::string path;
  if (!args.text("path", path)) return call.reply->reject(args.error());
  answer_json(*call.reply, Json(fs_exists(path)));
}

void run_machine_uid(const Call& call) {
  // No ArgDecoder is made, so for this command and the other commands without parameters, any
  // payload, raw bytes included, is accepted and ignored.
  auto uid = machine_uid();
  if (!uid) return call.reply->reject(uid.error());
  answer_json(*call.reply, Json(uid.value()));
}

void run_mac_open_app(const Call& call) {
  ArgDecoder args(call);
  std::string path, lang;
  if (!args.text("path", path) || !args.text("lang", lang)) return call.reply->reject(args.error());
  answer_result(*call.reply, mac_open_app(path, lang));
}

void run_get_system_info(const Call& call) {
  auto json = to_json(collect_system_report());
  // The report can fail to become JSON; that error text rejects the reply unchanged.
  if (!json) return call.reply->reject(json.error());
  answer_json(*call.reply, json.value());
}

void run_get_system_proxy(const Call& call) {
  auto proxy = get_system_proxy();
  if (!proxy) return answer_null(*call.reply);
  answer_json(*call.reply, Json(*proxy));
}

void run_get_app_machine_code(const Call& call) {
  auto code = get_app_machine_code(call.app.get());
  if (!code) return answer_null(*call.reply);
  answer_json(*call.reply, Json(*code));
}

}  // namespace

// Returns true once a known command has been answered or handed to a task, and false for any other
// name. The call is taken by value so that task commands can move it on.
bool dispatch_command(Call call) {
  const std::string& n = call.name;
  // Names are compared only against the commands of the same length.
  switch (n.size()) {
    case 7:
      // The comma expression runs the handler, whose result is void, and then returns true.
      if (n == "get_env") return run_get_env(call), true;
      return false;
    case 8:
      if (n == "fs_mkdir") return run_fs_mkdir(call), true;
      // The call is moved into the task, so nothing after this point may use it.
      if (n == "download") return spawn_task(download_task, std::move(call)), true;
      return false;
    case 9:
      if (n == "fs_remove") return run_fs_remove(call), true;
      if (n == "fs_exists") return run_fs_exists(call), true;
      return false;
    case 11:
      if (n == "verify_file") return spawn_task(verify_file_task, std::move(call)), true;
      if (n == "install_mac") return spawn_task(install_mac_task, std::move(call)), true;
      if (n == "machine_uid") return run_machine_uid(call), true;
      return false;
    case 12:
      if (n == "mac_open_app") return run_mac_open_app(call), true;
      return false;
    case 15:
      if (n == "get_system_info") return run_get_system_info(call), true;
      return false;
    case 16:
      if (n == "get_system_proxy") return run_get_system_proxy(call), true;
      return false;
    case 20:
      if (n == "get_app_machine_code") return run_get_app_machine_code(call), true;
      return false;
    // Lengths that no command has, such as 10 or 13, end here.
    default:
      return false;
  }
}

}  // namespace corlumo
