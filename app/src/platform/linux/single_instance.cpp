#include "platform/single_instance.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

namespace tavo::platform {
namespace {

constexpr char kLockName[] = "com.velk.tavo.lock";
constexpr char kSocketName[] = "com.velk.tavo.show";
// Pending connections the kernel keeps while the listener is busy; a flood
// beyond this is refused by the kernel, not queued in memory.
constexpr int kListenBacklog = 16;

std::string errno_text(int err) { return std::strerror(err); }

bool printable_ascii(std::string_view s) {
  for (char c : s) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

// Creates `dir` and its missing parents, each 0700 (the umask can only
// narrow that): no folder made here is open to others.
std::error_code make_private_folders(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  }
  return {};
}

// The folder for the lock and the socket inside the data folder. Refused
// unless it is a real folder (not a symlink) of this user; made private if
// it is ours but open to others.
Expected<std::filesystem::path, std::string> private_instance_folder(const std::filesystem::path& data_dir) {
  const std::filesystem::path dir = data_dir / kInstanceFolderName;
  if (auto ec = make_private_folders(dir)) return unexpected("cannot create " + dir.string() + ": " + ec.message());
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return unexpected("cannot use " + dir.string() + ": " + errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return unexpected(dir.string() + " is not a folder");
  if (st.st_uid != ::getuid()) return unexpected(dir.string() + " belongs to another user");
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return unexpected("cannot make " + dir.string() + " private: " + errno_text(errno));
  }
  return dir;
}

sockaddr_un socket_address(const std::filesystem::path& path, bool& fits) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  fits = s.size() < sizeof(addr.sun_path);
  if (fits) std::memcpy(addr.sun_path, s.data(), s.size());
  return addr;
}

std::string too_long(const std::filesystem::path& socket) {
  return "the path " + socket.string() + " is too long for a Unix socket (" +
         std::to_string(sizeof(sockaddr_un::sun_path) - 1) + " bytes at most)";
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Waits for `events` on `fd` until `deadline`; false on time-out or error.
bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

class UnixShowListener final : public ShowListener {
 public:
  UnixShowListener(Fd listen_fd, Fd wake_read, Fd wake_write, std::filesystem::path path,
                   std::function<void(std::string)> on_show, ShowListenerOptions options)
      : listen_(std::move(listen_fd)),
        wake_read_(std::move(wake_read)),
        wake_write_(std::move(wake_write)),
        path_(std::move(path)),
        on_show_(std::move(on_show)),
        options_(options) {
    thread_ = std::thread([this] { run(); });
  }

  ~UnixShowListener() override {
    const char byte = 1;
    (void)!::write(wake_write_.get(), &byte, 1);
    thread_.join();
    ::unlink(path_.c_str());
  }

 private:
  void run() {
    pollfd fds[2] = {{listen_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    for (;;) {
      fds[0].revents = fds[1].revents = 0;
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents & (POLLERR | POLLNVAL)) return;
      Fd conn(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!conn) continue;
      if (auto token = read_request(conn.get())) on_show_(std::move(*token));
    }
  }

  // The token a launch sent, read until it closes; nothing from another
  // user, a client that overstays the read time-out or sends too much.
  std::optional<std::string> read_request(int fd) const {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      return std::nullopt;
    }
    const auto deadline = std::chrono::steady_clock::now() + options_.read_timeout;
    std::string token;
    char buf[256];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof(buf));
      if (n == 0) break;
      if (n > 0) {
        token.append(buf, static_cast<std::size_t>(n));
        if (token.size() > kMaxActivationToken) return std::nullopt;
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return std::nullopt;
      if (!wait_for(fd, POLLIN, deadline)) return std::nullopt;
    }
    // A garbled token is dropped, the request still counts.
    if (!printable_ascii(token)) token.clear();
    return token;
  }

  Fd listen_;
  Fd wake_read_;
  Fd wake_write_;
  const std::filesystem::path path_;
  const std::function<void(std::string)> on_show_;
  const ShowListenerOptions options_;
  std::thread thread_;
};

}  // namespace

struct LockAccess {
  static InstanceLock make(int fd) { return InstanceLock(fd); }
};

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

Expected<InstancePaths, std::string> instance_paths(const EnvGetter& env, const std::filesystem::path& data_dir) {
  std::filesystem::path dir;
  if (auto runtime = env("XDG_RUNTIME_DIR"); runtime && !runtime->empty() && (*runtime)[0] == '/') {
    dir = *runtime;
  } else {
    auto private_dir = private_instance_folder(data_dir);
    if (!private_dir) return unexpected(std::move(private_dir.error()));
    dir = std::move(*private_dir);
  }
  InstancePaths paths{dir / kLockName, dir / kSocketName, {}};
  bool fits = false;
  (void)socket_address(paths.socket, fits);
  if (!fits) paths.hand_over_problem = too_long(paths.socket);
  return paths;
}

std::string activation_token(const EnvGetter& env) {
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    auto v = env(name);
    if (v && !v->empty() && v->size() <= kMaxActivationToken && printable_ascii(*v)) return *v;
  }
  return {};
}

LockOutcome take_instance_lock(const InstancePaths& paths) {
  // O_NOFOLLOW: a symlink planted in place of the lock must not make us
  // create or lock a file elsewhere.
  const int fd = ::open(paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return {std::nullopt, "cannot open " + paths.lock.string() + ": " + errno_text(errno)};
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
    ::close(fd);
    return {std::nullopt, paths.lock.string() + " is not a file of this user"};
  }
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {LockAccess::make(fd), {}};
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return {};
    return {std::nullopt, "cannot lock " + paths.lock.string() + ": " + errno_text(err)};
  }
}

bool hand_over_show(const InstancePaths& paths, std::string_view token, HandOverOptions options) {
  bool fits = false;
  const sockaddr_un addr = socket_address(paths.socket, fits);
  if (!fits) return false;
  const auto deadline = std::chrono::steady_clock::now() + options.connect_for;
  for (;;) {
    // Non-blocking: a listener whose queue is full (someone flooding it)
    // must not hold this launch forever.
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return false;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
      const std::string_view t = token.size() <= kMaxActivationToken ? token : std::string_view{};
      std::size_t off = 0;
      while (off < t.size()) {
        const ssize_t n = ::send(fd.get(), t.data() + off, t.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
      }
      return true;
    }
    // The first instance holds the lock but may not listen yet.
    if (errno != ENOENT && errno != ECONNREFUSED && errno != EAGAIN) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Expected<std::unique_ptr<ShowListener>, std::string> ShowListener::start(
    const InstancePaths& paths, std::function<void(std::string token)> on_show, ShowListenerOptions options) {
  bool fits = false;
  const sockaddr_un addr = socket_address(paths.socket, fits);
  if (!fits) return unexpected(too_long(paths.socket));
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return unexpected("socket: " + errno_text(errno));
  // We hold the lock, so whatever is at the path was left by a dead
  // instance (or planted): remove it rather than fail.
  ::unlink(paths.socket.c_str());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    return unexpected("cannot listen on " + paths.socket.string() + ": " + errno_text(errno));
  }
  // The folder is private already and every peer's user is checked; this
  // only keeps the socket's own mode honest (no umask: it is process-wide).
  (void)::chmod(paths.socket.c_str(), 0600);
  if (::listen(fd.get(), kListenBacklog) != 0) {
    return unexpected("cannot listen on " + paths.socket.string() + ": " + errno_text(errno));
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return unexpected("pipe: " + errno_text(errno));
  return std::unique_ptr<ShowListener>(new UnixShowListener(std::move(fd), Fd(wake[0]), Fd(wake[1]), paths.socket,
                                                            std::move(on_show), options));
}

}  // namespace tavo::platform
