/*
 * Moves the running application off the installer volume. When the bundle sits under the installer
 * volume prefix, leave_installer_volume copies it into a brand-named folder in the temporary
 * directory. It then starts the copy with open, passing the volume root as DETACH_VOLUME, and
 * exits on success. The copy, finding that variable, detaches the volume from a background thread.
 * Paths are handled lexically by split and join, and copy_tree walks the bundle recursively,
 * tracking its ancestor folders to stop loops.
 */
#include "app/relaunch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/utf8.hpp"
#include "app/diagnostics.hpp"
#include "platform/dirs/dirs.hpp"
#include "platform/process/process.hpp"

namespace corlumo::startup {

namespace {

// A path broken at "/" with empty and "." parts dropped; ".." parts are kept, so the split is
// purely lexical.
struct Components {
  bool absolute = false;
  std::vector<std::string_view> parts;
};

// E.g. "/a//b/./c/" gives an absolute path with parts a, b, c; "" gives a relative path with no
// parts.
Components split(std::string_view path) {
  Components c;
  c.absolute = !path.empty() && path.front() == '/';
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") c.parts.push_back(part);
    i = j + 1;
  }
  return c;
}

// Rebuilds from the first count parts: for "/a/b/c", count 2 gives "/a/b" and count 0 gives "/"; a
// relative path with count 0 gives "".
std::string join(const Components& c, std::size_t count) {
  std::string out = c.absolute ? "/" : "";
  for (std::size_t k = 0; k < count && k < c.parts.size(); ++k) {
    if (k > 0) out += "/";
    out += c.parts[k];
  }
  return out;
}

std::string join_path(const std::string& folder, std::string_view name) {
  if (!folder.empty() && folder.back() == '/') return folder + std::string(name);
  return folder + "/" + std::string(name);
}

// The folder itself, without a symbolic link at its end, and its missing
// parents, each made with mode 0777 (the file-creation mask applies).
bool create_folder_all(const std::string& folder) {
  Components c = split(folder);
  // Each prefix is tried from the shortest, e.g. for "/a/b" first "/a", then "/a/b"; an existing
  // prefix passes only if stat shows a folder, so a file on the way fails.
  for (std::size_t k = 1; k <= c.parts.size(); ++k) {
    std::string prefix = join(c, k);
    if (::mkdir(prefix.c_str(), 0777) == 0) continue;
    if (errno != EEXIST) return false;
    struct stat st;
    if (::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

std::string copy_error(int errnum, const std::string& path) {
  Error e = os_error(errnum);
  e.message += ": " + path;
  return debug_error(e);
}

constexpr std::size_t kCopyBuffer = 64000;

std::optional<std::string> copy_file(const std::string& from, const std::string& to,
                                     mode_t mode) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return copy_error(errno, from);
  // An existing file is overwritten, but a symbolic link in its place is not
  // followed.
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return copy_error(e, to);
  }
  std::vector<char> buf(kCopyBuffer);
  std::optional<std::string> failure;
  // Reads and writes retry on EINTR, and the inner loop repeats short writes until all n bytes are
  // out.
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = copy_error(errno, from);
      break;
    }
    if (n == 0) break;
    ssize_t done = 0;
    while (done < n) {
      ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        failure = copy_error(errno, to);
        break;
      }
      done += w;
    }
    if (failure) break;
  }
  // The file was created owner-only; the source's mode, including the set-id and sticky bits kept
  // by the 07777 mask, is applied only after every byte is written.
  if (!failure && ::fchmod(out, mode & 07777) != 0) failure = copy_error(errno, to);
  ::close(in);
  // A close failure on the destination is reported only when no earlier error was recorded, so the
  // first error is the one returned.
  if (::close(out) != 0 && !failure) failure = copy_error(errno, to);
  return failure;
}

struct FileId {
  dev_t dev;
  ino_t ino;
};

// open_folders holds the device and inode of each folder from the copy's root down to the current
// one; meeting one again means a link led back up, and the copy stops instead of recursing
// forever. stat follows symbolic links, so a link is copied as what it points to.
std::optional<std::string> copy_tree(const std::string& from, const std::string& to,
                                     std::vector<FileId>& open_folders) {
  struct stat st;
  if (::stat(from.c_str(), &st) != 0) return copy_error(errno, from);
  if (S_ISREG(st.st_mode)) return copy_file(from, to, st.st_mode);
  if (!S_ISDIR(st.st_mode)) return debug_error(Error{"InvalidInput", "not a file or folder: " + from});

  for (const FileId& id : open_folders)
    if (id.dev == st.st_dev && id.ino == st.st_ino)
      return debug_error(Error{"FilesystemLoop", "folder loop at " + from});

  if (::mkdir(to.c_str(), 0777) != 0) {
    int e = errno;
    struct stat existing;
    // An existing destination is reused only if lstat shows a real folder, not a link to one.
    if (e != EEXIST || ::lstat(to.c_str(), &existing) != 0 || !S_ISDIR(existing.st_mode))
      return copy_error(e, to);
  }

  DIR* dir = ::opendir(from.c_str());
  if (!dir) return copy_error(errno, from);
  // All names are read and the folder is closed before recursing, so open directory handles do not
  // pile up with depth.
  std::vector<std::string> names;
  // readdir returns null both at the end and on error; clearing errno first tells the two apart.
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int read_errno = errno;
  ::closedir(dir);
  if (read_errno != 0) return copy_error(read_errno, from);

  open_folders.push_back(FileId{st.st_dev, st.st_ino});
  for (const std::string& name : names) {
    if (auto failure = copy_tree(join_path(from, name), join_path(to, name), open_folders)) {
      return failure;
    }
  }
  // Popped only on success; a failure returns at once with the entries still pushed, and the
  // caller's vector is discarded.
  open_folders.pop_back();
  return std::nullopt;
}

}  // namespace

std::string volume_prefix() { return "/Volumes/" + std::string(kBrand) + " Installer"; }

// E.g. "/a" gives "/" and "a/b" gives "a", while "/", "" and a single relative name have no
// parent.
std::optional<std::string> lexical_parent(std::string_view path) {
  Components c = split(path);
  if (c.parts.empty()) return std::nullopt;
  if (!c.absolute && c.parts.size() == 1) return std::nullopt;
  return join(c, c.parts.size() - 1);
}

// Three lexical parents up from the executable: "/V/App.app/Contents/MacOS/app" gives
// "/V/App.app".
std::optional<std::string> bundle_path_of(std::string_view executable) {
  std::optional<std::string> p(executable);
  for (int k = 0; k < 3 && p; ++k) p = lexical_parent(*p);
  return p;
}

// The first two parts, e.g. "/Volumes/X/App.app" gives "/Volumes/X", the mount point later handed
// on for detaching.
std::string volume_root_of(std::string_view bundle) { return join(split(bundle), 2); }

std::string copy_folder() {
  const std::string base = dirs::temp_dir().string();
  std::string name;
  // The brand with spaces turned into hyphens and ASCII capitals lowered, e.g. "Ab Cd" would give
  // "ab-cd".
  for (char ch : kBrand) {
    if (ch == ' ') name += '-';
    else if (ch >= 'A' && ch <= 'Z') name += static_cast<char>(ch - 'A' + 'a');
    else name += ch;
  }
  return join_path(base, name);
}

bool usable_copy_folder(const std::string& folder) {
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0) return false;
  // lstat makes a symbolic link at the folder's path fail the test, and the folder must belong to
  // the effective user.
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

std::optional<std::string> copy_folder_into(const std::string& source,
                                            const std::string& destination) {
  Components c = split(source);
  if (c.parts.empty()) return debug_error(Error{"InvalidInput", "no folder name: " + source});
  std::vector<FileId> open_folders;
  return copy_tree(source, join_path(destination, c.parts.back()), open_folders);
}

void relaunch_from_volume(const std::string& bundle) {
  const std::string root = volume_root_of(bundle);
  say("current volumes " + debug_path(root));

  const std::string folder = copy_folder();
  say("copy to " + debug_path(folder));

  struct stat st;
  // A missing folder is created with its parents; whether found or just created, it must still
  // pass usable_copy_folder.
  if (::lstat(folder.c_str(), &st) != 0 && !create_folder_all(folder)) return;
  if (!usable_copy_folder(folder)) return;

  Components c = split(bundle);
  // The copy is named after the bundle's last part, so a path with none, or ending in "..", is
  // refused.
  if (c.parts.empty() || c.parts.back() == "..") return;
  const std::string target = join_path(folder, c.parts.back());
  // A copy left by an earlier run is removed first, since copy_tree would otherwise merge into it
  // and keep stale files.
  if (::lstat(target.c_str(), &st) == 0) {
    std::error_code ec;
    std::filesystem::remove_all(target, ec);
    if (ec) return;
  }

  if (auto failure = copy_folder_into(bundle, folder)) {
    say("copy err " + *failure);
    return;
  }

  say("open temp app from " + debug_path(target));
  process::Command open;
  open.program = "open";
  // -n starts a new instance, and --env hands it DETACH_VOLUME so that the copy detaches this
  // volume.
  open.args = {"-n", target, "--env", "DETACH_VOLUME=" + root};
  process::Output out = process::run(open);
  if (!out.started()) {
    say("open tmp " + debug_error(os_error(out.start_errno)));
    return;
  }
  // Success exits this process at once, leaving the copy as the running application; any other
  // outcome returns without exiting.
  if (out.exit_code == 0) {
    say("success exit current");
    std::exit(0);
  }
  // An exit_code holding no value prints "None", and a value n prints "Some(n)".
  say("status code " +
      (out.exit_code ? "Some(" + std::to_string(*out.exit_code) + ")" : std::string("None")));
}

// Runs on its own detached thread, so the two-second sleep and the detach do not hold up start-up.
void detach_volume_later(std::string mount_point) {
  std::this_thread::sleep_for(std::chrono::seconds(2));
  process::Command detach;
  detach.program = "hdiutil";
  detach.args = {"detach", std::move(mount_point)};
  detach.stdout_mode = process::Stdio::Discard;
  detach.stderr_mode = process::Stdio::Discard;
  process::Output out = process::run(detach);
  if (!out.started()) {
    say("detach fail " + debug_error(os_error(out.start_errno)));
  } else if (out.exit_code != 0) {
    say("detach fail " + debug_error(Error{"Other", "non-zero exit status for detach"}));
  }
}

void leave_installer_volume() {
  std::optional<std::filesystem::path> exe = dirs::current_exe();
  if (!exe) return;
  const std::string executable = exe->string();
  std::optional<std::string> bundle = bundle_path_of(executable);
  if (!bundle) return;
  const std::string prefix = volume_prefix();
  say(debug_path(executable) + ", " + debug_path(*bundle) + ", " + prefix);

  if (!utf8::is_valid(*bundle)) return;
  // A plain text prefix test, so a volume mounted as "<prefix> 1" also counts.
  if (bundle->starts_with(prefix)) {
    relaunch_from_volume(*bundle);
    return;
  }

  // Set through open's --env by relaunch_from_volume; its value is the mount point to detach.
  const char* detach = std::getenv("DETACH_VOLUME");
  if (!detach || !utf8::is_valid(detach)) return;
  std::string mount_point = detach;
  say("detach volume " + mount_point);
  try {
    // The thread is detached so start-up continues; a failure to create it prints the message and
    // aborts.
    std::thread(detach_volume_later, std::move(mount_point)).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
    std::abort();
  }
}

}  // namespace corlumo::startup
