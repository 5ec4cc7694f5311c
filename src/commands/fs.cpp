// fs_mkdir, fs_remove and fs_exists.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "commands/commands.hpp"
#include "common/errors.hpp"

namespace corlumo {
namespace {

constexpr const char* kIoErrorText = "Io error. Look inside err_kind for more details.";

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

bool is_dir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// 0 or the errno of the creation. Parents are created first; a folder that
// appears meanwhile (another process) counts as created.
int create_all(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  int e = errno;
  if (e != ENOENT) return is_dir(path) ? 0 : e;
  std::string parent = std::filesystem::path(path).parent_path().string();
  if (!parent.empty() && parent != path) {
    if (int pe = create_all(parent)) return pe;
  }
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  e = errno;
  return is_dir(path) ? 0 : e;
}

// Removes `name` (relative to the folder `parent`) with everything below it,
// never following a symbolic link. 0 or an errno.
int remove_tree_at(int parent, const char* name) {
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ENOTDIR || e == ELOOP) {  // a file or a link: remove the entry itself
      if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT) return 0;
      return errno;
    }
    return e == ENOENT ? 0 : e;
  }
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return e;
  }
  int result = 0;
  for (;;) {
    errno = 0;
    dirent* ent = ::readdir(d);
    if (!ent) {
      if (errno != 0) result = errno;
      break;
    }
    std::string_view n(ent->d_name);
    if (n == "." || n == "..") continue;
    int e;
    if (ent->d_type == DT_DIR || ent->d_type == DT_UNKNOWN) {
      e = remove_tree_at(fd, ent->d_name);
    } else {
      e = (::unlinkat(fd, ent->d_name, 0) == 0 || errno == ENOENT) ? 0 : errno;
    }
    if (e) {
      result = e;
      break;
    }
  }
  ::closedir(d);
  if (result) return result;
  if (::unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
  return errno;
}

Status remove_error(int e) {
  switch (e) {
    case EPERM:
    case EACCES:
    case ENOENT:
    case EINTR:
    case EEXIST:
      return Status::failure(errors::os_error(e));
    default:
      return Status::failure(kIoErrorText);
  }
}

}  // namespace

Status fs_mkdir(const std::string& path, std::optional<bool> recursive) {
  // A NUL would cut the path short and create a different folder.
  if (has_nul(path)) return Status::failure(errors::os_error(EINVAL));
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return ok_status();
  int e = 0;
  if (recursive.value_or(false)) {
    e = path.empty() ? ENOENT : create_all(path);
  } else if (::mkdir(path.c_str(), 0777) != 0) {
    e = errno;
  }
  if (e) return Status::failure(errors::os_error(e));
  return ok_status();
}

Status fs_remove(const std::string& dir) {
  struct stat st;
  if (has_nul(dir) || ::stat(dir.c_str(), &st) != 0) return ok_status();
  // Trailing slashes would make the system look through a link that `dir`
  // names; the entry itself is what is removed.
  std::string entry = dir;
  while (entry.size() > 1 && entry.back() == '/') entry.pop_back();
  struct stat lst;
  if (::lstat(entry.c_str(), &lst) != 0) return remove_error(errno);
  if (S_ISLNK(lst.st_mode)) {
    // The link goes, its target stays.
    if (::unlink(entry.c_str()) != 0) return remove_error(errno);
    return ok_status();
  }
  if (!S_ISDIR(lst.st_mode)) return remove_error(ENOTDIR);
  if (int e = remove_tree_at(AT_FDCWD, entry.c_str())) return remove_error(e);
  return ok_status();
}

bool fs_exists(const std::string& path) {
  struct stat st;
  return !has_nul(path) && ::stat(path.c_str(), &st) == 0;
}

}  // namespace corlumo
