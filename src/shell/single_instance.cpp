/*
 * Keeps one running instance per user and identifier, using a lock file and a Unix socket in a
 * private folder. claim() takes a non-blocking exclusive flock; the holder binds the socket and
 * starts a thread running State::serve, while any other start sends its notice through notify()
 * and waits for "ok\n", retrying every 50 ms until its patience runs out. Instance's destructor
 * wakes and joins that thread, then removes the socket before it releases the lock.
 * SingleInstancePlugin either exits a start that was acknowledged or keeps the Instance, passing
 * each notice to the main loop.
 */
#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "platform/dirs/dirs.hpp"

namespace corlumo::shell {

namespace single_instance {

namespace {

// Largest notice the listener reads (1 MiB); a longer one is dropped without an answer.
constexpr std::size_t kMaxNotice = 1 << 20;
// Used as both the send and the receive time-out of each peer socket, so a stalled peer blocks
// either side for at most 1.5 s per call.
constexpr std::chrono::milliseconds kPeerTimeout{1500};

// lstat leaves a symlink unfollowed, so it fails S_ISDIR; mode 0700 passes, while 0750 fails
// because 0750 & 077 is 050.
bool private_to_this_user(const std::string& folder) {
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Empty becomes "application"; '/' and NUL become '_', so the result is one path component, e.g.
// "org/app" gives "org_app".
std::string file_name_of(const std::string& identifier) {
  std::string out = identifier.empty() ? std::string("application") : identifier;
  for (char& c : out)
    if (c == '/' || c == '\0') c = '_';
  return out;
}

// Splits milliseconds into seconds and microseconds: 1500 gives 1 s and 500000 µs. Failures of
// setsockopt are ignored.
void set_timeouts(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// SO_PEERCRED reports the other end's credentials; if they cannot be read, the peer counts as
// another user.
bool peer_is_this_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

// Loops over partial sends. MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE, and
// a time-out also returns false.
bool send_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Everything the peer sends up to its end of writing; nullopt on a time-out,
// an error or more than `limit` bytes.
std::optional<std::string> receive_all(int fd, std::size_t limit) {
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // Zero bytes means the peer shut down its writing, so the message is complete.
    if (n == 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
    // The check follows each append, so the buffer can pass `limit` by less than one chunk before
    // failing; with a limit of 16, "ok\n" fits.
    if (data.size() > limit) return std::nullopt;
  }
}

// The path and its terminating NUL must fit in sun_path, so a path as long as sun_path is refused.
bool make_address(const std::string& path, sockaddr_un& addr) {
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// One JSON line. The replace handler turns invalid UTF-8 in an argument or the folder into
// replacement characters instead of throwing.
std::string encode(const InstanceNotice& notice) {
  nlohmann::json j = {{"args", notice.args}, {"cwd", notice.cwd}};
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<InstanceNotice> decode(const std::string& text) {
  // Without exceptions, bad text parses to a discarded value, which then fails is_object().
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object() || !j.contains("args") || !j["args"].is_array() || !j.contains("cwd") ||
      !j["cwd"].is_string())
    return std::nullopt;
  InstanceNotice notice;
  for (const auto& a : j["args"]) {
    // A single non-string argument rejects the whole notice; extra keys are ignored.
    if (!a.is_string()) return std::nullopt;
    notice.args.push_back(a.get<std::string>());
  }
  notice.cwd = j["cwd"].get<std::string>();
  return notice;
}

// True when an instance listening at `path` took the notice.
bool notify(const std::string& path, const InstanceNotice& notice) {
  sockaddr_un addr;
  if (!make_address(path, addr)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  set_timeouts(fd, kPeerTimeout);
  // The peer's user is checked before anything is sent. Shutting down writing lets the listener's
  // receive_all end. A refused connect, e.g. while the holder is not yet bound, returns false so
  // that claim tries again.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            peer_is_this_user(fd) && send_all(fd, encode(notice)) && ::shutdown(fd, SHUT_WR) == 0;
  if (ok) {
    std::optional<std::string> answer = receive_all(fd, 16);
    ok = answer && *answer == "ok\n";
  }
  ::close(fd);
  return ok;
}

}  // namespace

struct Instance::State {
  int lock_fd = -1;
  int listen_fd = -1;
  // The destructor writes a byte into wake[1]; poll sees wake[0] readable and serve returns.
  int wake[2] = {-1, -1};
  std::thread thread;
  std::function<void(InstanceNotice)> on_notice;

  void serve() {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before accepting, so a pending connection does not delay shutdown.
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::optional<InstanceNotice> notice;
      // Another user's connection is closed unread and unanswered, so its notify() sees no "ok".
      if (peer_is_this_user(fd)) {
        set_timeouts(fd, kPeerTimeout);
        if (std::optional<std::string> text = receive_all(fd, kMaxNotice)) notice = decode(*text);
        // A notice is delivered only once it has been acknowledged, so a start that got no answer
        // and tries again is not also handled here.
        if (notice && !send_all(fd, "ok\n")) notice.reset();
      }
      ::close(fd);
      // Runs after close, so the peer is not kept waiting on the callback; it runs on this
      // listener thread.
      if (notice && on_notice) on_notice(std::move(*notice));
    }
  }
};

// The friend of Instance that can reach its private constructor and fields.
struct Access {
  static std::unique_ptr<Instance> make(std::shared_ptr<Instance::State> state, std::string path) {
    std::unique_ptr<Instance> instance(new Instance());
    instance->state_ = std::move(state);
    instance->socket_path_ = std::move(path);
    return instance;
  }
};

Instance::~Instance() {
  if (!state_) return;
  if (state_->wake[1] >= 0) {
    char c = 1;
    (void)!::write(state_->wake[1], &c, 1);
  }
  // Joined before any descriptor is closed, so serve never polls a closed one.
  if (state_->thread.joinable()) state_->thread.join();
  // The socket goes before the lock, so that whoever takes the lock next
  // never finds a live socket of ours.
  ::close(state_->listen_fd);
  ::unlink(socket_path_.c_str());
  ::close(state_->wake[0]);
  ::close(state_->wake[1]);
  ::close(state_->lock_fd);
}

std::optional<std::string> private_folder(const std::string& identifier) {
  // The runtime folder is used only when it is absolute and private; otherwise
  // <temp>/<name>-<euid>, e.g. "application-1000".
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
    if (private_to_this_user(runtime)) return std::string(runtime);
  }
  std::string folder = (dirs::temp_dir() / (file_name_of(identifier) + "-" +
                                             std::to_string(::geteuid())))
                           .string();
  // EEXIST is accepted, but the folder must then pass the ownership and mode check, or nullopt
  // follows.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  if (!private_to_this_user(folder)) return std::nullopt;
  return folder;
}

Claim claim(const std::string& identifier, const InstanceNotice& notice,
            std::function<void(InstanceNotice)> on_notice, std::chrono::milliseconds patience) {
  Claim result;
  std::optional<std::string> folder = private_folder(identifier);
  if (!folder) return result;
  const std::string base = *folder + "/" + file_name_of(identifier);
  const std::string lock_path = base + ".lock";
  const std::string socket_path = base + ".sock";
  sockaddr_un addr;
  // A socket path that is too long fails here, before any lock is taken.
  if (!make_address(socket_path, addr)) return result;

  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    // O_NOFOLLOW refuses a symlink at the lock path. The file is reopened on each try because a
    // failed try closes it.
    int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) return result;
    // LOCK_NB returns at once. The kernel drops the flock when the process ends, so holding it
    // shows that the owner is alive.
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
      // Ours now: any socket file there was left by an instance that ended.
      auto state = std::make_shared<Instance::State>();
      state->lock_fd = lock_fd;
      ::unlink(socket_path.c_str());
      state->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      bool ok = state->listen_fd >= 0 &&
                ::bind(state->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                ::chmod(socket_path.c_str(), 0600) == 0 && ::listen(state->listen_fd, 16) == 0 &&
                ::pipe2(state->wake, O_CLOEXEC) == 0;
      if (!ok) {
        if (state->listen_fd >= 0) ::close(state->listen_fd);
        ::unlink(socket_path.c_str());
        ::close(lock_fd);
        return result;
      }
      // Stored before the thread starts, so serve reads it without a race.
      state->on_notice = std::move(on_notice);
      try {
        // A raw pointer suffices because the Instance keeps the shared state and joins the thread
        // before releasing it.
        state->thread = std::thread([s = state.get()] { s->serve(); });
      } catch (const std::system_error&) {
        ::close(state->listen_fd);
        ::unlink(socket_path.c_str());
        ::close(state->wake[0]);
        ::close(state->wake[1]);
        ::close(lock_fd);
        return result;
      }
      result.outcome = Claim::Outcome::First;
      result.instance = Access::make(std::move(state), socket_path);
      return result;
    }
    ::close(lock_fd);
    // Someone holds the lock: tell it, unless it is only starting to listen
    // or already ending, in which case try again shortly.
    if (notify(socket_path, notice)) {
      result.outcome = Claim::Outcome::Notified;
      return result;
    }
    // Checked after a notify attempt, so even zero patience makes one try; the default 2000 ms
    // allows about 40.
    if (std::chrono::steady_clock::now() >= deadline) return result;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

InstanceNotice this_process_notice() {
  InstanceNotice notice;
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::stringstream s;
  s << cmdline.rdbuf();
  std::string all = s.str();
  std::size_t at = 0;
  // cmdline is NUL-separated with a trailing NUL: "app\0-x\0" gives ["app", "-x"] and "a\0\0b\0"
  // gives ["a", "", "b"]. An unreadable file gives no arguments.
  while (at < all.size()) {
    std::size_t end = all.find('\0', at);
    if (end == std::string::npos) end = all.size();
    notice.args.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  std::string cwd(4096, '\0');
  // A folder longer than the buffer makes getcwd fail and leaves cwd empty.
  if (::getcwd(cwd.data(), cwd.size())) notice.cwd = cwd.c_str();
  return notice;
}

}  // namespace single_instance

namespace {

// Runs `fn` on the main loop's thread during a later turn. The listener
// thread uses this rather than App::run_on_main_thread, which reads members
// of the App that are destroyed before its plugins, and so before the
// listener thread has been stopped.
void post_to_main_loop(std::function<void()> fn) {
  // Wraps the function so it can pass through a gpointer; the destroy notify deletes it whether or
  // not the source ever ran.
  struct Posted {
    std::function<void()> fn;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        static_cast<Posted*>(p)->fn();
        return G_SOURCE_REMOVE;
      },
      new Posted{std::move(fn)}, [](gpointer p) { delete static_cast<Posted*>(p); });
}

class SingleInstancePlugin : public Plugin {
 public:
  explicit SingleInstancePlugin(SingleInstanceCallback callback)
      : callback_(std::move(callback)), alive_(std::make_shared<bool>(true)) {}

  ~SingleInstancePlugin() override {
    // The reset joins the listener first; clearing alive_ then makes closures already queued skip
    // the callback.
    instance_.reset();  // no notice arrives after this
    *alive_ = false;    // and none queued before runs any more
  }

  std::string name() const override { return "single-instance"; }

  void setup(App& app) override {
    // `alive` is written and read on the main thread only; while it holds,
    // the plugin, and so the App that owns it, exists.
    auto on_notice = [app_ptr = &app, callback = callback_, alive = alive_](InstanceNotice n) {
      post_to_main_loop([app_ptr, callback, alive, n = std::move(n)]() mutable {
        if (*alive && callback) callback(*app_ptr, std::move(n.args), std::move(n.cwd));
      });
    };
    single_instance::Claim c =
        single_instance::claim(app.manifest().identifier, single_instance::this_process_notice(), on_notice);
    // _exit skips atexit handlers and static destructors and does not flush stdio, so the buffers
    // are flushed first.
    if (c.outcome == single_instance::Claim::Outcome::Notified) {
      std::fflush(stdout);
      std::fflush(stderr);
      ::_exit(0);
    }
    // Null on Unavailable: this start goes on without listening.
    instance_ = std::move(c.instance);
  }

 private:
  SingleInstanceCallback callback_;
  std::shared_ptr<bool> alive_;
  std::unique_ptr<single_instance::Instance> instance_;
};

}  // namespace

std::unique_ptr<Plugin> make_single_instance_plugin(SingleInstanceCallback callback) {
  return std::make_unique<SingleInstancePlugin>(std::move(callback));
}

}  // namespace corlumo::shell
