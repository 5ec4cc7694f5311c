// One running instance per user and application identifier.
//
// The first start listens on a Unix socket that only its user can reach:
//   $XDG_RUNTIME_DIR/<identifier>.sock   when XDG_RUNTIME_DIR is a folder of
//                                        this user closed to everyone else,
//   <temporary folder>/<identifier>-<uid>/<identifier>.sock otherwise (the
//                                        folder made with mode 0700).
// A lock file beside the socket, held for the whole life of the first
// instance, tells which process owns the socket, so a socket file left by an
// instance that died is replaced, and two starts at the same moment cannot
// both become the first.
//
// A later start sends its arguments and working folder to the first one and
// waits for its acknowledgement; the plugin then ends that start with exit
// status 0, and the first instance calls the callback on its main thread.
// When no instance takes the notice within a short while (for example one
// that is ending), the start goes on as an instance of its own. Peers of
// another user are refused on both sides.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace corlumo::shell {

// What a later start tells the running instance.
struct InstanceNotice {
  std::vector<std::string> args;  // its command-line arguments, program name first
  std::string cwd;                // its working folder
};

// Called on the main thread of the running instance.
using SingleInstanceCallback =
    std::function<void(App& app, std::vector<std::string> args, std::string cwd)>;

// The plugin: while the application is built it either ends this process
// (exit status 0) after notifying the running instance, or starts listening.
std::unique_ptr<Plugin> make_single_instance_plugin(SingleInstanceCallback callback);

namespace single_instance {

// The folder that holds the socket and the lock, made when missing; nullopt
// when no folder safe for it can be had.
std::optional<std::string> private_folder(const std::string& identifier);

class Instance {
 public:
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  const std::string& socket_path() const { return socket_path_; }

  struct State;

 private:
  friend struct Access;
  Instance() = default;
  std::shared_ptr<State> state_;
  std::string socket_path_;
};

struct Claim {
  enum class Outcome {
    First,      // this process listens now (`instance` is set)
    Notified,   // a running instance took the notice: end this process
    Unavailable // neither: no safe folder, or no answer in time
  };
  Outcome outcome = Outcome::Unavailable;
  std::unique_ptr<Instance> instance;
};

// Becomes the first instance for `identifier`, or notifies the running one.
// `on_notice` runs on a listener thread of the first instance, once per later
// start; it stops being called when the Instance is destroyed.
Claim claim(const std::string& identifier, const InstanceNotice& notice,
            std::function<void(InstanceNotice)> on_notice,
            std::chrono::milliseconds patience = std::chrono::milliseconds(2000));

// This process's arguments and working folder.
InstanceNotice this_process_notice();

}  // namespace single_instance

}  // namespace corlumo::shell
