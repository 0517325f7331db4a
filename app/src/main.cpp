// tavo: the desktop application. One instance per user session; it starts
// the backend and the services around it (advertisement, event loop,
// clipboard watcher, show requests), then runs the window and the tray on
// the main thread until the user quits.
#include <signal.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "assets.hpp"
#include "platform/autostart.hpp"
#include "backend/backend.hpp"
#include "clipboard/watcher.hpp"
#include "platform/desktop_thread.hpp"
#include "platform/file_dialogs.hpp"
#include "platform/mdns.hpp"
#include "platform/notifier.hpp"
#include "platform/opener.hpp"
#include "platform/single_instance.hpp"
#include "platform/tray.hpp"
#include "settings/paths.hpp"
#include "tavo/durable_file.hpp"
#include "ui/window.hpp"

namespace tavo::app {
namespace {

constexpr char kHeadlessFlag[] = "--headless";
constexpr char kStartFailedTitle[] = "Tavo couldn't start";
constexpr char kBackgroundTitle[] = "Tavo is running in the background";
constexpr char kBackgroundBody[] = "Open Tavo from your applications to show its window.";
// How long a tray host may take to pick up the tray icon before the user is
// told where Tavo went.
constexpr std::chrono::seconds kTrayHostGrace{3};

void say(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
}

// Ends the process now, with `status`: no destructors run while the worker
// and watcher threads still use what they would destroy.
[[noreturn]] void end_now(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// The runtime: 2 worker threads for the core service and the event loop.
class Runtime {
 public:
  Runtime() : guard_(io_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// The window, once it exists, for threads that want it shown. A show
// request that comes before the window is kept and honoured when the window
// arrives, so a launch in that moment is not lost.
class WindowSlot {
 public:
  void set(std::shared_ptr<ui::MainWindow> w) {
    std::lock_guard lock(mu_);
    window_ = std::move(w);
    if (pending_token_) window_->show_for_launch(*std::exchange(pending_token_, std::nullopt));
  }
  std::shared_ptr<ui::MainWindow> get() const {
    std::lock_guard lock(mu_);
    return window_;
  }
  void show_for_launch(std::string token) {
    std::lock_guard lock(mu_);
    if (window_) {
      window_->show_for_launch(std::move(token));
    } else {
      pending_token_ = std::move(token);
    }
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<ui::MainWindow> window_;    // guarded by mu_
  std::optional<std::string> pending_token_;  // guarded by mu_
};

bool has_display(const EnvLookup& env) {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    if (auto v = env(name); v && !v->empty()) return true;
  }
  return false;
}

void write_pair_uri(Backend& backend, const std::filesystem::path& path) {
  backend.start_pairing();
  const std::optional<std::string> uri =
      backend.with_state([](const AppState& s) -> std::optional<std::string> {
        if (!s.pairing) return std::nullopt;
        return s.pairing->uri;
      });
  // Written whole or not at all, so a reader never sees half a URI; a
  // failure is not worth stopping for.
  if (uri) (void)replace_file_durably(path, *uri, 0600);
}

// Blocks SIGINT and SIGTERM in every thread started after this, so only
// the thread that waits for them (sigwait) sees them.
sigset_t block_end_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  return set;
}

// SIGTERM (logout) and SIGINT. During start-up, which may wait long on a
// desktop service or a file, the process ends at once: nothing is running
// yet that needs ending in order, and a hung start must not outlive the
// session. Once started, the end is orderly: the window is asked to quit,
// or the headless wait returns.
class EndSignals {
 public:
  // Starts the thread that waits for the signals; it lives as long as the
  // process. REQUIRES: `signals` blocked in every thread (block_end_signals).
  static std::shared_ptr<EndSignals> watch(sigset_t signals, std::shared_ptr<WindowSlot> window_slot) {
    auto self = std::make_shared<EndSignals>();
    std::thread([self, signals, window_slot] {
      int sig = 0;
      while (sigwait(&signals, &sig) != 0) {
      }
      {
        std::lock_guard lock(self->mu_);
        if (!self->started_) end_now(0);
        self->requested_ = true;
      }
      self->cv_.notify_all();
      // After the flag: a window made since is seen here, and one made
      // before the flag was set sees the flag.
      if (auto w = window_slot->get()) w->request_quit();
    }).detach();
    return self;
  }

  // Start-up is over: from now on a signal asks for the orderly end.
  void started() {
    std::lock_guard lock(mu_);
    started_ = true;
  }
  bool requested() {
    std::lock_guard lock(mu_);
    return requested_;
  }
  // Blocks until a signal came (after started()).
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return requested_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;    // guarded by mu_
  bool requested_ = false;  // guarded by mu_
};

}  // namespace

int run_app(const std::vector<std::string>& args, const EnvLookup& env);

int run_app(const std::vector<std::string>& args, const EnvLookup& env) {
  bool background = false;
  bool headless = false;
  for (const auto& a : args) {
    if (a == platform::kBackgroundFlag) background = true;
    if (a == kHeadlessFlag) headless = true;
  }
  auto window_slot = std::make_shared<WindowSlot>();
  const std::shared_ptr<EndSignals> ending = EndSignals::watch(block_end_signals(), window_slot);

  // 1. One instance per session: a later launch shows the first one.
  std::optional<platform::InstanceLock> instance_lock;
  std::optional<platform::InstancePaths> paths;
  if (auto p = platform::instance_paths(env, resolve_data_dir(env))) {
    paths = *p;
    platform::LockOutcome outcome = platform::take_instance_lock(*paths);
    if (!outcome.first()) {
      if (!paths->hand_over_problem.empty()) {
        say("Tavo is already running, but it cannot be asked to show its window: " + paths->hand_over_problem);
      }
      (void)platform::hand_over_show(*paths, platform::activation_token(env));
      return 0;
    }
    if (!outcome.problem.empty()) {
      say("Tavo runs without its single-instance guard: " + outcome.problem);
      paths.reset();
    }
    instance_lock = std::move(outcome.lock);
  } else {
    say("Tavo runs without its single-instance guard: " + p.error());
  }

  if (!headless && !has_display(env)) {
    say("Tavo needs a graphical session (no DISPLAY or WAYLAND_DISPLAY is set). "
        "On a machine without a display, start it with --headless.");
    return 1;
  }

  // 3. The runtime, and the desktop-services thread (GTK, toasts, keys).
  Runtime runtime;
  platform::DesktopThread desktop(platform::DesktopThreadOptions{.default_context = true});

  // 4. The backend.
  BackendServices services;
  services.runtime = runtime.io().get_executor();
  services.desktop = &desktop;
  BackendOptions options;
  options.env = env;
  auto started = start_backend(std::move(services), std::move(options));
  if (!started) {
    if (auto notifier = platform::make_notifier(desktop)) (void)notifier->show(kStartFailedTitle, started.error());
    say(started.error());
    return 1;
  }
  std::shared_ptr<Backend> backend = started->backend;

  // 5. The advertisement, unless switched off.
  std::optional<platform::Advertisement> advertisement;
  if (auto ad = platform::start_advertising(env, backend->device_name(), backend->device_id(),
                                            backend->server().local_port())) {
    if (*ad) {
      advertisement = std::move(**ad);
    } else {
      say("Devices will not find this PC by themselves: " + ad->error().text());
    }
  }

  // 6.–7. The event loop and the clipboard watcher.
  run_event_loop(backend, std::move(started->events));
  if (!headless) start_clipboard_watcher(backend->clipboard_bridge()).detach();

  // 8. Show requests from later launches.
  std::unique_ptr<platform::ShowListener> listener;
  if (paths && !paths->hand_over_problem.empty()) {
    say("Launching Tavo again will not show this window: " + paths->hand_over_problem);
  } else if (paths) {
    auto l = platform::ShowListener::start(
        *paths, [window_slot](std::string token) { window_slot->show_for_launch(std::move(token)); });
    if (l) {
      listener = std::move(*l);
    } else {
      say("Tavo cannot be shown by launching it again: " + l.error());
    }
  }

  // 9. The pairing URI for scripts and tests.
  if (auto file = env("TAVO_PAIR_URI_FILE"); file && !file->empty()) write_pair_uri(*backend, *file);

  // From here SIGTERM and SIGINT end in order.
  ending->started();

  std::shared_ptr<ui::MainWindow> window;
  std::unique_ptr<platform::Tray> tray;
  std::unique_ptr<platform::FileDialogs> dialogs;
  std::unique_ptr<platform::Opener> opener;
  if (headless) {
    ending->wait();
  } else {
    // 10.–11. The window, with the tray built before its first frame.
    platform::Tray* tray_view = nullptr;
    ui::WindowOptions wo;
    wo.start_hidden = background;
    wo.icon_png = assets::logo_png();
    wo.tray_available = [&tray_view] { return tray_view != nullptr && tray_view->host_available(); };
    if (env("TAVO_DEBUG_LOG")) wo.on_first_frame = [] { say("FRAME first"); };
    if (env("TAVO_DEBUG_FRAMES")) {
      wo.on_frame = [](const ui::FrameStats& f) {
        say("FRAME " + std::to_string(f.frames) + " redraws " + std::to_string(f.redraw_requests) + " draw_ms " +
            std::to_string(static_cast<long>(f.draw_seconds * 1000)));
      };
    }
    // What the opener cannot open becomes the window's status text.
    dialogs = platform::make_file_dialogs(desktop);
    opener = platform::make_opener(desktop, [backend](std::string text) { backend->set_status(std::move(text)); });
    wo.backend = backend.get();
    wo.dialogs = dialogs.get();
    wo.opener = opener.get();
    wo.env = env;
    wo.first_page = ui::page_from_env(std::getenv("TAVO_PAGE"));
    auto created = ui::MainWindow::create(std::move(wo));
    if (!created) {
      say(created.error());
      end_now(1);
    }
    window = *created;
    window_slot->set(window);
    backend->set_window_context(window);

    platform::TrayCallbacks callbacks;
    callbacks.on_open = [backend] { backend->show_window(); };
    // "Quit Tavo" ends as SIGTERM does: the window's loop returns and the
    // orderly end below withdraws the advertisement, keeps what this process
    // put on the clipboard pasteable and lets the settings writer finish.
    callbacks.on_quit = [window_slot] {
      if (auto w = window_slot->get()) w->request_quit();
    };
    if (auto t = platform::make_tray(desktop, assets::tray_icon_png(), std::move(callbacks))) {
      tray = std::move(*t);
      tray_view = tray.get();
    } else {
      say("Tavo runs without a tray icon: " + t.error());
    }
    if (background) {
      // Hidden with nowhere to click: say where Tavo went.
      auto timer = std::make_shared<asio::steady_timer>(runtime.io(), kTrayHostGrace);
      platform::Tray* t = tray_view;
      timer->async_wait([timer, backend, t](const std::error_code& ec) {
        if (ec) return;
        if (t == nullptr || !t->host_available()) backend->notify(kBackgroundTitle, kBackgroundBody);
      });
    }
    if (ending->requested()) window->request_quit();
    window->run();
  }

  // 12. The orderly end: the advertisement is withdrawn, the clipboard
  // handed to the clipboard manager and the last settings written; then the
  // process ends without running destructors under the threads that still
  // use the backend.
  listener.reset();
  if (advertisement) platform::stop_advertising(*advertisement);
  if (!headless) backend->clipboard().store();
  backend->flush_settings();
  end_now(0);
}

}  // namespace tavo::app

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return tavo::app::run_app(args, tavo::app::process_env());
}
