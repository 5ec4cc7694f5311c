#include "commands/install_mac.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <system_error>
#include <vector>

#include "commands/commands.hpp"
#include "commands/decode.hpp"
#include "common/debug_form.hpp"
#include "common/errors.hpp"
#include "common/utf8.hpp"
#include "platform/process/process.hpp"
#include "platform/runtime/runtime.hpp"

namespace corlumo {

namespace {

namespace fs = std::filesystem;

constexpr const char* kBundleName = "Corlumo.app";

using debug_form::say;

// Removes a bundle as a folder tree; a symbolic link is removed itself, never
// followed. 0 or the errno of the failure.
int remove_tree(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno;
  if (S_ISLNK(st.st_mode)) return ::unlink(path.c_str()) == 0 ? 0 : errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  std::error_code ec;
  fs::remove_all(path, ec);
  return ec ? ec.value() : 0;
}

void remove_old_bundle(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;  // absent (or unknowable): nothing to do
  if (int e = remove_tree(path))
    say("remove applications " + debug_form::quoted(path.string()) + " , " +
        debug_form::error(debug_form::os_error(e)));
}

struct Run {
  std::optional<std::string> start_error;
  std::optional<int> code;
  std::string out;
  std::string err;
};

Run extract(const fs::path& extractor, const std::vector<std::string>& args) {
  Run r;
  // A NUL byte would cut the text short on its way to the program: such an
  // argument cannot be passed at all.
  auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (has_nul(extractor.string()) || std::any_of(args.begin(), args.end(), has_nul)) {
    r.start_error = "a program argument contains a NUL byte";
    return r;
  }
  process::Command cmd(extractor.string(), args);
  cmd.stdin_mode = process::Stdio::HoldOpen;
  cmd.stdout_mode = process::Stdio::Capture;
  cmd.stderr_mode = process::Stdio::Capture;
  process::Output o = process::run(cmd);
  if (!o.started()) {
    r.start_error = errors::os_error(o.start_errno);
    return r;
  }
  r.code = o.exit_code;
  r.out = std::move(o.stdout_data);
  r.err = std::move(o.stderr_data);
  return r;
}

std::string describe(const Run& r) {
  const std::string out = utf8::is_valid(r.out) ? r.out : "unzip error stdout to utf8";
  const std::string err = utf8::is_valid(r.err) ? r.err : "unzip error stderr to utf8";
  return "code: " + std::to_string(r.code.value_or(-1)) + ", stdout: " + out + ", stderr: " + err;
}

// A run that ended with code 0 installed something only when the bundle is
// there afterwards (an archive may hold nothing, or something else).
bool bundle_present(const fs::path& bundle) {
  struct stat st {};
  return ::stat(bundle.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The failure text of a run that did not install the bundle.
std::string failure_of(const Run& r, const fs::path& bundle) {
  if (r.code == 0) return describe(r) + ", no bundle at " + bundle.string();
  return describe(r);
}

}  // namespace

Result<fs::path> extractor_beside_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Result<fs::path>::failure(errors::os_error(ec.value()));
  fs::path dir = exe.parent_path();
  if (dir.empty()) return Result<fs::path>::failure("dir parent is none");
  return dir / "7z";
}

Result<std::string> install_from_archive(const std::string& zip_path, const InstallPlaces& places) {
  const fs::path user_folder = places.home / "Applications";
  const fs::path user_bundle = user_folder / kBundleName;
  const std::string system_bundle = places.system_folder + "/" + kBundleName;

  // The archive path goes to the extractor as an argument of its own: one
  // that begins with "-" would be read as a switch, and one with a NUL byte
  // would be cut short. Such a path is refused before anything is removed.
  if (!zip_path.empty() && zip_path.front() == '-')
    return Result<std::string>::failure("archive path begins with \"-\"");
  if (zip_path.find('\0') != std::string::npos)
    return Result<std::string>::failure("a program argument contains a NUL byte");
  // The extractor reads the archive as a file: a FIFO would hold it until a
  // writer came (for good when none does), and a device, a socket or a
  // folder is no archive. What stands at the path (links followed) must be a
  // regular file, or it is refused before anything is removed: a folder with
  // the system's text for a folder, anything else with the one for a FIFO
  // that nobody reads. A path where nothing can be looked at goes on to the
  // extractor, which answers for it.
  if (struct stat st {}; ::stat(zip_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return Result<std::string>::failure(errors::os_error(S_ISDIR(st.st_mode) ? EISDIR : ENXIO));

  remove_old_bundle(user_bundle);
  remove_old_bundle(system_bundle);

  const std::vector<std::string> first = {"x", "-y", zip_path, "-o" + places.system_folder};
  say("args " + debug_form::list(first));

  auto extractor = places.extractor ? places.extractor() : extractor_beside_executable();
  if (!extractor.ok()) return Result<std::string>::failure(extractor.error());

  Run one = extract(extractor.value(), first);
  if (one.start_error) return Result<std::string>::failure(*one.start_error);
  if (one.code == 0 && bundle_present(system_bundle)) return system_bundle;
  const std::string first_failure = failure_of(one, system_bundle);

  const std::vector<std::string> second = {"x", "-y", zip_path, "-o" + user_folder.string()};
  say("args " + debug_form::list(second));
  Run two = extract(extractor.value(), second);
  if (two.start_error) return Result<std::string>::failure(*two.start_error);
  if (two.code == 0 && bundle_present(user_bundle)) return user_bundle.string();
  return Result<std::string>::failure("Applications: " + first_failure + ",\n " + failure_of(two, user_bundle));
}

void install_mac_task(Call call) {
  ArgDecoder args(call);
  std::string zip_path;
  if (!args.text("zipPath", zip_path)) return call.reply->reject(args.error());
  auto home = call.app ? call.app->home_dir() : std::nullopt;
  if (!home) return call.reply->reject("unknown path");

  // The removals and the extractor's runs go on on the blocking pool, which
  // answers, so that this task holds no worker while the extractor runs. When
  // the pool has no thread and can start none, the call rejects with the
  // operating system's error text and nothing has been touched.
  ReplyPtr reply = call.reply;
  auto work = [reply, zip_path = std::move(zip_path), home = *home] {
    InstallPlaces places;
    places.home = home;
    auto result = install_from_archive(zip_path, places);
    if (!result.ok()) return reply->reject(result.error());
    if (!utf8::is_valid(result.value()))
      return reply->reject(errors::json_error("path contains invalid UTF-8 characters"));
    answer_json(*reply, Json(result.value()));
  };
  if (int e = runtime::blocking_pool().try_submit(std::move(work))) reply->reject(errors::os_error(e));
}

}  // namespace corlumo
