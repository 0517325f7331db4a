// Opening through xdg-open and revealing through the file manager's D-Bus
// interface. xdg-open runs as a child with an argument vector; on some
// desktops it runs the application in the foreground and only returns when
// that closes, so one worker thread watches every child at once through
// pidfds and reaps each as it ends, instead of a wait per child.
#include "platform/opener.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace tavo::platform {

namespace {

namespace fs = std::filesystem;

constexpr char kOpenProgram[] = "xdg-open";
constexpr char kFileManagerName[] = "org.freedesktop.FileManager1";
constexpr char kFileManagerPath[] = "/org/freedesktop/FileManager1";
constexpr char kFileManagerInterface[] = "org.freedesktop.FileManager1";
// Without pidfds (kernels before 5.3) children are polled this often.
constexpr int kPollChildrenMs = 100;

constexpr char kMovedOrDeleted[] = "it was moved or deleted";

// A file's name as the user reads it: UTF-8 even when the name on disk is not.
std::string display_name(const fs::path& file) {
  gchar* name = g_filename_display_basename(file.c_str());
  std::string out(name);
  g_free(name);
  return out;
}

std::string open_prefix(const fs::path& file) { return "Couldn't open " + display_name(file); }
std::string show_prefix(const fs::path& file) {
  return "Couldn't show " + display_name(file) + " in its folder";
}

// xdg-open's documented exit statuses, in words.
std::string exit_reason(int status) {
  if (WIFSIGNALED(status)) return "xdg-open was stopped";
  switch (WEXITSTATUS(status)) {
    case 1: return "xdg-open did not understand the request";
    case 2: return kMovedOrDeleted;
    case 3: return "no application is set up to open it";
    case 4: return "the application could not open it";
    default: return "xdg-open ended with status " + std::to_string(WEXITSTATUS(status));
  }
}

std::string spawn_reason(int err) {
  if (err == ENOENT) return "xdg-open is not installed";
  return std::string("xdg-open could not be started: ") + std::strerror(err);
}

// The absolute form of `file`: never mistaken for an option (it starts
// with '/') and meaningful to programs that run in another folder.
fs::path absolute_path(const fs::path& file) {
  std::error_code ec;
  fs::path abs = fs::absolute(file, ec);
  if (ec) abs = fs::path("/") / file;
  return abs.lexically_normal();
}

bool is_there(const fs::path& file) {
  std::error_code ec;
  return fs::exists(file, ec);
}

// Starts xdg-open for each request and reports, through `failed`, the ones
// that could not start or ended with a non-zero status. Also delivers the
// failures found before anything was started, so that `failed` always runs
// on this thread, never inside the caller's call.
class Worker {
 public:
  explicit Worker(std::function<void(std::string)> failed) : failed_(std::move(failed)) {
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
  }

  ~Worker() { stop(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Queues `job` for the worker thread; false once stopping.
  bool post(std::function<void()> job) {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
    wake();
    return true;
  }

  // Drops queued jobs and stops watching children; none is reported after
  // this returns. Idempotent.
  void stop() {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
      wake();
    }
    thread_.join();
    std::lock_guard lock(mu_);
    close(wake_fd_);
    wake_fd_ = -1;
  }

  // Worker thread only.
  void report(std::string text) {
    if (failed_) failed_(std::move(text));
  }

  // Worker thread only: runs xdg-open with `arg`; a failure is reported as
  // `prefix` + ": " + why.
  void start(const std::string& arg, std::string prefix) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with no blocked signals and SIGPIPE at its default,
    // whatever this process set for itself.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Nothing but standard input, output and error reaches the child: not
    // the listening socket nor a device's connection, even one some library
    // opened without close-on-exec. A viewer left open would hold them.
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addclosefrom_np(&files, 3);
    std::string program = kOpenProgram;
    std::string argument = arg;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = -1;
    const int err = posix_spawnp(&pid, kOpenProgram, &files, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    if (err != 0) {
      report(prefix + ": " + spawn_reason(err));
      return;
    }
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    children_.push_back(Child{pid, fd, std::move(prefix)});
  }

 private:
  struct Child {
    pid_t pid;
    int fd;  // pidfd, or -1 where the kernel has none
    std::string prefix;
  };

  // REQUIRES: mu_ held (stop() closes the descriptor under it).
  void wake() {
    const std::uint64_t one = 1;
    // Only fails when the counter is about to overflow: already awake.
    (void)!write(wake_fd_, &one, sizeof one);
  }

  void run() {
    for (;;) {
      std::vector<pollfd> fds{{wake_fd_, POLLIN, 0}};
      bool polling = false;
      for (const Child& c : children_) {
        if (c.fd >= 0) {
          fds.push_back({c.fd, POLLIN, 0});
        } else {
          polling = true;
        }
      }
      if (poll(fds.data(), fds.size(), polling ? kPollChildrenMs : -1) < 0 && errno != EINTR) break;
      std::uint64_t count = 0;
      (void)!read(wake_fd_, &count, sizeof count);

      std::deque<std::function<void()>> jobs;
      {
        std::lock_guard lock(mu_);
        if (stopping_) break;
        jobs.swap(jobs_);
      }
      for (auto& job : jobs) job();
      reap();
    }
    for (const Child& c : children_) {
      if (c.fd >= 0) close(c.fd);
    }
    children_.clear();
  }

  void reap() {
    for (auto it = children_.begin(); it != children_.end();) {
      int status = 0;
      const pid_t r = waitpid(it->pid, &status, WNOHANG);
      if (r == 0 || (r < 0 && errno == EINTR)) {
        ++it;
        continue;
      }
      if (r == it->pid && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        report(it->prefix + ": " + exit_reason(status));
      }
      if (it->fd >= 0) close(it->fd);
      it = children_.erase(it);
    }
  }

  const std::function<void(std::string)> failed_;

  std::mutex mu_;
  int wake_fd_ = -1;                        // guarded by mu_; read without it by run()
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  bool stopping_ = false;                   // guarded by mu_

  std::vector<Child> children_;  // worker thread only
  std::thread thread_;
};

// What the Opener and its D-Bus callbacks share; the callbacks hold it
// through heap-allocated shared_ptr copies.
struct Core {
  Worker worker;
  OpenerOptions options;
  GCancellable* cancel = g_cancellable_new();  // cancelled when the Opener goes

  Core(std::function<void(std::string)> failed, OpenerOptions opts)
      : worker(std::move(failed)), options(opts) {}
  ~Core() { g_object_unref(cancel); }

  // Opens the folder holding `file` instead of showing the file in it.
  void open_folder(const fs::path& file) {
    (void)worker.post([this, file] { worker.start(file.parent_path().string(), show_prefix(file)); });
  }
};

struct PendingReveal {
  std::shared_ptr<Core> core;
  fs::path file;  // absolute
};

void on_show_items(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<PendingReveal> pending(static_cast<PendingReveal*>(data));
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
  if (reply != nullptr) {
    g_variant_unref(reply);
    return;
  }
  // No file manager owns the name, or it failed or was too slow.
  const bool cancelled = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  g_error_free(err);
  if (!cancelled) pending->core->open_folder(pending->file);
}

void on_bus(GObject*, GAsyncResult* res, gpointer data) {
  std::unique_ptr<PendingReveal> pending(static_cast<PendingReveal*>(data));
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_finish(res, &err);
  if (bus == nullptr) {
    const bool cancelled = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_error_free(err);
    if (!cancelled) pending->core->open_folder(pending->file);
    return;
  }
  // The URI escapes every byte outside the unreserved set: spaces, '#',
  // '%' and names that are not UTF-8 reach the file manager intact.
  gchar* uri = g_filename_to_uri(pending->file.c_str(), nullptr, nullptr);
  if (uri == nullptr) {
    g_object_unref(bus);
    pending->core->open_folder(pending->file);
    return;
  }
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri);
  g_free(uri);
  Core& core = *pending->core;
  g_dbus_connection_call(bus, kFileManagerName, kFileManagerPath, kFileManagerInterface, "ShowItems",
                         g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                         static_cast<gint>(core.options.reveal_timeout.count()), core.cancel,
                         on_show_items, pending.release());
  g_object_unref(bus);
}

bool allowed_url(const std::string& url) {
  return g_ascii_strncasecmp(url.c_str(), "https://", 8) == 0 ||
         g_ascii_strncasecmp(url.c_str(), "mailto:", 7) == 0;
}

class XdgOpener final : public Opener {
 public:
  XdgOpener(DesktopThread& desktop, std::function<void(std::string)> failed, OpenerOptions options)
      : desktop_(desktop), core_(std::make_shared<Core>(std::move(failed), options)) {}

  ~XdgOpener() override {
    // Reveals still waiting for the bus end now, on the thread they run on,
    // and nothing reports after the worker has stopped.
    GCancellable* cancel = core_->cancel;
    g_cancellable_cancel(cancel);
    core_->worker.stop();
  }

  void open_file(fs::path file) override {
    Core* core = core_.get();
    (void)core->worker.post([core, file = std::move(file)] {
      const fs::path abs = absolute_path(file);
      if (!is_there(abs)) {
        core->worker.report(open_prefix(abs) + ": " + kMovedOrDeleted);
        return;
      }
      core->worker.start(abs.string(), open_prefix(abs));
    });
  }

  void open_url(std::string url) override {
    Core* core = core_.get();
    (void)core->worker.post([core, url = std::move(url)] {
      if (!allowed_url(url)) {
        core->worker.report("Couldn't open " + url + ": only web and e-mail links are opened");
        return;
      }
      core->worker.start(url, "Couldn't open " + url);
    });
  }

  void reveal(fs::path file) override {
    std::weak_ptr<Core> weak = core_;
    DesktopThread* desktop = &desktop_;
    Core* core = core_.get();
    (void)core->worker.post([weak, desktop, core, file = std::move(file)] {
      const fs::path abs = absolute_path(file);
      if (!is_there(abs)) {
        core->worker.report(show_prefix(abs) + ": " + kMovedOrDeleted);
        return;
      }
      auto shared = weak.lock();
      if (!shared) return;
      const bool posted = desktop->post([shared, abs] {
        if (g_cancellable_is_cancelled(shared->cancel)) return;
        g_bus_get(G_BUS_TYPE_SESSION, shared->cancel, on_bus, new PendingReveal{shared, abs});
      });
      if (!posted) core->worker.start(abs.parent_path().string(), show_prefix(abs));
    });
  }

 private:
  DesktopThread& desktop_;
  std::shared_ptr<Core> core_;
};

}  // namespace

std::unique_ptr<Opener> make_opener(DesktopThread& desktop, std::function<void(std::string)> failed) {
  return make_opener(desktop, std::move(failed), OpenerOptions{});
}

std::unique_ptr<Opener> make_opener(DesktopThread& desktop, std::function<void(std::string)> failed,
                                    OpenerOptions options) {
  return std::make_unique<XdgOpener>(desktop, std::move(failed), options);
}

}  // namespace tavo::platform
