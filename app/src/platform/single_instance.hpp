// One running Tavo per user session. The first launch holds an exclusive
// lock for its life and listens for show requests; a later launch finds the
// lock taken, asks the first one to show its window (passing the activation
// token its launcher gave it, so the desktop lets that window take focus)
// and exits.
//
// On Linux: flock on "com.velk.tavo.lock" and a Unix stream socket
// "com.velk.tavo.show", both in $XDG_RUNTIME_DIR, or without one in the
// folder "run" inside the data folder (both created 0700; refused when it is
// not a real folder of this user). Never a name in the shared temporary
// folder, which another user could create first.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavo/expected.hpp"

namespace tavo::platform {

// Reads an environment variable (nothing when unset); tests pass a table.
using EnvGetter = std::function<std::optional<std::string>(const char* name)>;

// The longest activation token passed on; real ones are far shorter.
inline constexpr std::size_t kMaxActivationToken = 512;

// The name of the folder inside the data folder used without a runtime folder.
inline constexpr char kInstanceFolderName[] = "run";

struct InstancePaths {
  std::filesystem::path lock;
  std::filesystem::path socket;
  // Why a later launch cannot reach this instance through `socket` (its path
  // does not fit a Unix socket address); empty when it can. The lock still
  // keeps a single instance.
  std::string hand_over_problem;
};

// Where the lock and the socket live: the runtime folder, or without one the
// folder "run" in `data_dir` (the application's private data folder), made
// with its missing parents, each 0700. Fails (with a text for standard
// error) when that folder is not this user's own.
Expected<InstancePaths, std::string> instance_paths(const EnvGetter& env, const std::filesystem::path& data_dir);

// The launch's activation token: XDG_ACTIVATION_TOKEN, else
// DESKTOP_STARTUP_ID, else empty. Tokens that are too long or hold
// anything but printable ASCII are dropped.
std::string activation_token(const EnvGetter& env);

// The lock of the first instance, held until destroyed.
class InstanceLock {
 public:
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  friend struct LockAccess;
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

struct LockOutcome {
  // Set when this process is the first instance.
  std::optional<InstanceLock> lock;
  // Why the lock could not be used at all (a symlink in its place, a file
  // owned by another user, an unwritable folder); this process then runs
  // as a first instance without a guard. Empty otherwise.
  std::string problem;
  bool first() const { return lock.has_value() || !problem.empty(); }
};

// Takes the lock without waiting. A lock file left by an instance that was
// killed does not count: the lock dies with its holder.
LockOutcome take_instance_lock(const InstancePaths& paths);

struct HandOverOptions {
  // How long to keep trying while the first instance is still starting and
  // has no socket yet.
  std::chrono::milliseconds connect_for{2000};
};

// Asks the running instance to show its window, passing `token`. False when
// it could not be reached (the caller exits all the same), at once when
// `paths.hand_over_problem` says it cannot be.
bool hand_over_show(const InstancePaths& paths, std::string_view token, HandOverOptions options = {});

struct ShowListenerOptions {
  // A connection that has not sent its token and closed within this time is
  // dropped, so a client that connects and stays silent blocks nobody.
  std::chrono::milliseconds read_timeout{500};
};

// Listens on the show socket on a thread of its own and calls `on_show`
// (on that thread) once per request, with the token it carried (possibly
// empty). Only connections from this user are heard. Destroying it stops
// the thread and removes the socket.
class ShowListener {
 public:
  // Replaces a socket file left by a dead instance. REQUIRES: `lock` held
  // by this process (only the first instance may take over the path).
  static Expected<std::unique_ptr<ShowListener>, std::string> start(
      const InstancePaths& paths, std::function<void(std::string token)> on_show,
      ShowListenerOptions options = {});

  virtual ~ShowListener() = default;
};

}  // namespace tavo::platform
