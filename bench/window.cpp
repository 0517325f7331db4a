// Window benchmark: the real window (GLFW, OpenGL, ImGui) and backend in this
// process, on a private Xvfb display. Prints, each against its target:
// - frame times with 1,000 transfers listed on the Transfers page (each
//   frame built and submitted; target under 16 ms);
// - the commands a page runs (a switch flipped, a star, a device removed),
//   100 of each while a device sends this PC a 1 GiB file: how long each
//   holds the calling thread (target under 5 ms) and the slowest frame
//   meanwhile (target under 50 ms);
// - the process's CPU while the window is visible and idle (target under 2 %
//   of a core) and while it is hidden (target under 0.5 %).
//
// It re-runs itself under scripts/test-session.sh --x, so it never draws on
// the user's display.
//
//   bench_window [--frames N] [--idle-seconds S] [--transfers T] [--receive-mib M]
// (--receive-mib 0 skips the commands, leaving no device connected while idle)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backend/backend.hpp"
#include "measure.hpp"
#include "platform/desktop_thread.hpp"
#include "ui/window.hpp"

namespace {

using namespace std::chrono_literals;
using tavo::bench::median;
using tavo::bench::on_path;
using tavo::bench::stat_cpu_seconds;
using tavo::bench::verdict;
namespace fs = std::filesystem;
namespace app = tavo::app;

// main only tests whether this is set, not its value: absent means the private session must still
// be started, present means the program is already inside it and can measure.
constexpr char kInSessionVar[] = "TAVO_BENCH_WINDOW_SESSION";

// main fills this from the flags and rejects frames or idle_seconds below 1, because measure
// divides by both. transfers and receive_mib may be 0.
struct Options {
  int frames = 200;
  int idle_seconds = 10;
  int transfers = 1000;
  int receive_mib = 1024;
};

// _Exit runs no destructors or exit handlers, so this can end the process from the controller
// thread while others still run. It does not flush stdio either, hence the explicit flush of the
// results printed so far. The temporary folder is left in place, so the logs that some messages
// name can still be read.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_window: %s\n", why.c_str());
  std::fflush(stdout);
  std::_Exit(1);
}

// Transfers in every state the page draws differently, long names among them.
tavo::TransferInfo sample_transfer(int i) {
  using tavo::TransferState;
  // The index is i % 8 and the direction follows i % 2, so the two are tied. For i = 10 the state
  // is entry 2, Completed, and the direction Incoming, which gives it the saved path
  // /tmp/holiday-photo-10.jpg; 10 % 5 == 0 also gives it the 300-letter peer name.
  static constexpr TransferState kStates[] = {TransferState::Sending,   TransferState::Receiving,
                                              TransferState::Completed, TransferState::Interrupted,
                                              TransferState::Failed,    TransferState::Declined,
                                              TransferState::Cancelled, TransferState::Offered};
  tavo::TransferInfo t;
  t.id = "transfer-" + std::to_string(i);
  // The "peer-" prefix marks a sample: incoming() skips such ids to find the real receive, so the
  // two must change together.
  t.peer_id = "peer-" + std::to_string(i % 4);
  t.peer_name = i % 5 == 0 ? std::string(300, 'N') : "Phone " + std::to_string(i % 4);
  t.names = {"holiday-photo-" + std::to_string(i) + ".jpg"};
  if (i % 3 == 0) t.names.push_back(std::string(200, 'x') + ".bin");
  t.state = kStates[i % std::size(kStates)];
  t.direction = i % 2 == 0 ? tavo::Direction::Incoming : tavo::Direction::Outgoing;
  if (t.state == TransferState::Failed) t.reason = "The device went away";
  if (t.state == TransferState::Completed && t.direction == tavo::Direction::Incoming) {
    t.saved_paths = {"/tmp/" + t.names.front()};
  }
  t.total_bytes = 10'000'000 + static_cast<std::uint64_t>(i) * 1000;
  t.sent_bytes = t.total_bytes / 3;
  return t;
}

// A running total for all threads of the process, the benchmark's own included. Callers take the
// difference of two readings.
double process_cpu_seconds() {
  const auto cpu = stat_cpu_seconds("/proc/self/stat");
  if (!cpu) die("cannot read /proc/self/stat");
  return *cpu;
}

// Frames as the window reports them, for the controlling thread.
class FrameLog {
 public:
  // Called through on_frame for each reported frame. The frame number is kept even when not
  // recording, because waits and idle counts depend on it. Number and samples change under one
  // lock, so whoever sees a new number while recording also finds its samples.
  void add(const app::ui::FrameStats& f) {
    std::lock_guard lock(mu_);
    frames_ = f.frames;
    if (recording_) {
      draw_ms_.push_back(f.draw_seconds * 1000);
      build_ms_.push_back(f.build_seconds * 1000);
    }
  }
  std::uint64_t frames() const {
    std::lock_guard lock(mu_);
    return frames_;
  }
  void record(bool on) {
    std::lock_guard lock(mu_);
    recording_ = on;
  }
  // Leaves frames_ alone: it is the window's own counter, and callers compare earlier and later
  // readings of it.
  void clear() {
    std::lock_guard lock(mu_);
    draw_ms_.clear();
    build_ms_.clear();
  }
  // Returns a copy, so the caller can work on it without the lock while the window goes on adding.
  std::vector<double> draw_ms() const {
    std::lock_guard lock(mu_);
    return draw_ms_;
  }
  std::vector<double> build_ms() const {
    std::lock_guard lock(mu_);
    return build_ms_;
  }

 private:
  mutable std::mutex mu_;
  std::uint64_t frames_ = 0;
  bool recording_ = false;
  std::vector<double> draw_ms_;
  std::vector<double> build_ms_;
};

// Polls about every 5 ms on the calling thread. The last check after the deadline catches a
// condition that came true during the final sleep.
template <class Pred>
bool wait_for(Pred pred, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

extern "C" char** environ;

// `argv` started with its output in `log_file`.
pid_t spawn(const std::vector<std::string>& argv, const fs::path& log_file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The order matters: descriptor 1 is opened on the log first, then 2 is made a copy of it. The
  // other way round, errors would go to the parent's standard output.
  posix_spawn_file_actions_addopen(&actions, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // These pointers refer into argv's strings, which stay alive through the call. posix_spawn needs
  // the closing null to find the end of the list.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so argv[0] must be a path. It returns the error number
  // rather than setting errno, which is why rc goes to strerror.
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) die(std::string("cannot start ") + argv[0] + ": " + std::strerror(rc));
  return pid;
}

// Blocks without a time limit, retrying when a signal interrupts the wait. A child killed by a
// signal gives 128 plus its number, as shells do: signal 9 gives 137, so it can't pass for a clean
// exit.
int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Returns a copy taken inside with_state, so no reference to the state escapes. Completed and
// failed transfers still match, which lets measure_commands read how the receive ended.
std::optional<tavo::TransferInfo> incoming(app::Backend& backend) {
  return backend.with_state([](const app::AppState& s) -> std::optional<tavo::TransferInfo> {
    for (const auto& t : s.transfers) {
      if (t.direction == tavo::Direction::Incoming && t.state != tavo::TransferState::Declined &&
          t.peer_id.rfind("peer-", 0) != 0) {
        return t;
      }
    }
    return std::nullopt;
  });
}

// The commands the pages run, each timed on this thread as the window's
// would be, while a real device streams a file to this PC. The event loop
// runs from here on: the controller hands the backend no more events.
void measure_commands(app::Backend& backend, std::shared_ptr<app::Backend> shared, tavo::EventReceiver events,
                      FrameLog& log, const Options& o, const fs::path& tmp) {
  // Also the number of spare devices, since every round removes a different one.
  constexpr int kRounds = 100;
  if (o.receive_mib == 0) return;  // --receive-mib 0: this part is skipped
  app::run_event_loop(shared, std::move(events));
  const fs::path big = tmp / "big.bin";
  {
    // ftruncate sets the length without writing data, so the file is made at once and reads as
    // zeros. The cast comes before the multiplication because 2048 MiB is 2^31 bytes, too many for
    // a 32-bit int.
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(o.receive_mib) * 1024 * 1024) != 0) die("cannot make the file");
    ::close(fd);
  }
  backend.start_pairing();
  // Relies on the state holding the pairing as soon as start_pairing returns.
  const std::string uri = backend.state().pairing->uri;
  const std::string peer_dir = (tmp / "phone").string();
  // Both runs of the peer program share this data folder and name, so the one that sends is the
  // device that paired.
  const std::vector<std::string> base = {TAVO_PEER_BIN, "--data-dir", peer_dir, "--name", "Bench phone"};
  std::vector<std::string> pair = base;
  pair.insert(pair.end(), {"pair", "--uri", uri});
  if (wait_exit(spawn(pair, tmp / "pair.log")) != 0) die("the phone did not pair (see pair.log)");
  // Devices to remove, and one to star.
  std::vector<std::string> spares;
  for (int i = 0; i < kRounds; ++i) {
    char id[65];
    // Ids are 64 hex digits, padded with zeros: i = 99 gives 62 zeros and then 64. The buffer's
    // 65th byte holds the terminator.
    std::snprintf(id, sizeof id, "%064x", i + 1);
    spares.emplace_back(id);
    if (!backend.server().trust()->add(tavo::new_trusted_peer(id, "Spare " + std::to_string(i), "android"))) {
      die("cannot add a device");
    }
  }

  std::vector<std::string> send = base;
  send.insert(send.end(), {"send", "--port", std::to_string(backend.server().local_port()), big.string()});
  const pid_t sender = spawn(send, tmp / "send.log");
  if (!wait_for([&] { return !backend.pending_offers().empty(); }, 30s)) die("no offer came");
  const std::string id = backend.pending_offers().front().id;
  const std::string phone = backend.pending_offers().front().peer_id;
  backend.accept_offer(id);
  if (!wait_for([&] {
        auto t = incoming(backend);
        return t && t->sent_bytes > 0;
      }, 30s)) {
    die("the file did not start to arrive");
  }

  // Drops the samples of the listing phase, so that only frames drawn during the commands are
  // judged.
  log.clear();
  log.record(true);
  std::vector<double> command_ms;
  std::array<double, 3> slowest_of{};  // flip, star, removal
  // Runs the command directly on this thread, so the time is what the caller would be held for.
  // command_ms mixes all three kinds, 300 values in the end; slowest_of keeps them apart.
  const auto timed = [&](std::size_t kind, auto command) {
    const auto start = std::chrono::steady_clock::now();
    command();
    command_ms.push_back(tavo::bench::ms_between(start, std::chrono::steady_clock::now()));
    slowest_of[kind] = std::max(slowest_of[kind], command_ms.back());
  };
  // Starting from the current value makes each call a real change. After 100 flips the setting is
  // back where it began.
  bool on = backend.settings().send_clipboard();
  for (int i = 0; i < kRounds; ++i) {
    on = !on;
    timed(0, [&] { backend.set_send_clipboard(on); });
    timed(1, [&] { backend.toggle_favorite(phone); });
    timed(2, [&] { backend.remove_device(spares[static_cast<std::size_t>(i)]); });
    // Spreads the rounds over at least a second, leaving time for frames to be drawn among them.
    std::this_thread::sleep_for(10ms);
  }
  // Taken right after the last command, to report whether the file was still arriving by then.
  const auto receiving = incoming(backend);
  log.record(false);
  // This wait has a time limit and wait_exit has none, so the transfer must end here before the
  // sender is waited for.
  if (!wait_for([&] {
        auto t = incoming(backend);
        return t && t->state != tavo::TransferState::Receiving && t->state != tavo::TransferState::Offered;
      }, 600s)) {
    die("the file never finished");
  }
  const int sent = wait_exit(sender);
  const auto done = incoming(backend);
  if (sent != 0 || !done || done->state != tavo::TransferState::Completed) die("the receive failed (see send.log)");
  // Only the paired phone may remain of the 101 devices. The list is polled because a removal may
  // show up after its command has returned.
  if (!wait_for([&] { return backend.list_devices().size() == 1; }, 30s)) die("the devices were not removed");

  const std::vector<double> frames = log.draw_ms();
  const double slowest_command = *std::max_element(command_ms.begin(), command_ms.end());
  const double slowest_frame = frames.empty() ? 0 : *std::max_element(frames.begin(), frames.end());
  std::printf("window: %d switch flips, stars and removals during a %d MiB receive (%s at the end of them): "
              "each command median %.3f ms, slowest %.3f ms (target under 5 ms) %s\n",
              kRounds, o.receive_mib, receiving && receiving->state == tavo::TransferState::Receiving ? "still receiving" : "received",
              median(command_ms), slowest_command, verdict(slowest_command < 5));
  std::printf("window:   slowest switch flip %.3f ms, star %.3f ms, removal %.3f ms (for information)\n",
              slowest_of[0], slowest_of[1], slowest_of[2]);
  std::printf("window:   frames meanwhile: %zu, median %.2f ms, slowest %.2f ms (target under 50 ms) %s\n",
              frames.size(), frames.empty() ? 0 : median(frames), slowest_frame, verdict(slowest_frame < 50));
}

// Runs on the controller thread while the main thread runs the window. Hiding comes last, as
// nothing shows the window again.
void measure(app::ui::MainWindow& window, std::shared_ptr<app::Backend> shared, tavo::EventReceiver events,
             FrameLog& log, const Options& o, const fs::path& tmp) {
  app::Backend& backend = *shared;
  if (!wait_for([&] { return log.frames() > 0; }, 60s)) die("the window drew no frame");

  // Frames with the list, each after a transfer made progress (as while
  // files stream), so each is rendered, and none waits out the idle period.
  log.record(true);
  // The newest transfer, at the top of the list.
  tavo::TransferInfo moving = sample_transfer(o.transfers > 0 ? o.transfers - 1 : 0);
  moving.state = tavo::TransferState::Sending;
  for (int i = 0; i < o.frames; ++i) {
    // Read before the event is handed over; a frame drawn at once would otherwise be counted
    // already and the wait would time out.
    const std::uint64_t before = log.frames();
    // Multiplies first to keep precision: at i = 100 of 200 frames, 10,999,000 bytes give
    // 5,499,500. The last step stays just short of the total.
    moving.sent_bytes = moving.total_bytes * static_cast<std::uint64_t>(i) / static_cast<std::uint64_t>(o.frames);
    backend.handle_event(tavo::event::Transfer{moving});
    if (!wait_for([&] { return log.frames() > before; }, 10s)) die("a requested frame never came");
  }
  log.record(false);
  // Sorts its own copy and needs at least one value; 200 samples give index 190. The loop above
  // ensures one, as each pass waits for a recorded frame.
  auto p95 = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * 95 / 100)];
  };
  const std::vector<double> ms = log.draw_ms();
  const std::vector<double> build = log.build_ms();
  std::printf("window: %d transfers listed: whole frame median %.2f ms, p95 %.2f ms, slowest %.2f ms over %zu "
              "frames (target: under 16 ms) %s\n",
              o.transfers, median(ms), p95(ms), *std::max_element(ms.begin(), ms.end()), ms.size(),
              verdict(p95(ms) < 16));
  std::printf("window:   of which building the frame (the pages, ImGui) median %.2f ms, p95 %.2f ms; the rest is "
              "rendering in software and presenting (for information)\n",
              median(build), p95(build));

  measure_commands(backend, shared, std::move(events), log, o, tmp);

  // Visible and idle: the periodic redraw only.
  std::this_thread::sleep_for(1s);
  const auto frames0 = log.frames();
  const double cpu0 = process_cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(o.idle_seconds));
  // A share of one core, so several busy threads could exceed 100. With 10 s idle, 0.15 s of CPU
  // is 1.5 %.
  const double visible = (process_cpu_seconds() - cpu0) / o.idle_seconds * 100;
  std::printf("window: visible and idle: %.3f %% of one core over %d s, %.1f frames a second "
              "(target < 2 %%) %s\n",
              visible, o.idle_seconds, static_cast<double>(log.frames() - frames0) / o.idle_seconds,
              verdict(visible < 2));

  window.request_hide();
  std::this_thread::sleep_for(1s);
  const auto frames1 = log.frames();
  const double cpu1 = process_cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(o.idle_seconds));
  const double hidden = (process_cpu_seconds() - cpu1) / o.idle_seconds * 100;
  std::printf("window: hidden: %.3f %% of one core over %d s, %llu frames drawn (target < 0.5 %%) %s\n", hidden,
              o.idle_seconds, static_cast<unsigned long long>(log.frames() - frames1), verdict(hidden < 0.5));
}

int run(const Options& o) {
  // mkdtemp replaces the six X's in place, so the string must be writable.
  std::string tmpl = (fs::temp_directory_path() / "tavo-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp failed");
  const fs::path tmp = tmpl;

  asio::io_context runtime;
  // Without the guard, run() could return at once for lack of work and the threads would end
  // before the backend starts.
  auto runtime_guard = asio::make_work_guard(runtime);
  std::vector<std::thread> runtime_threads;
  for (int i = 0; i < 2; ++i) runtime_threads.emplace_back([&runtime] { runtime.run(); });
  tavo::platform::DesktopThread desktop(tavo::platform::DesktopThreadOptions{.default_context = true});

  app::BackendServices services;
  services.runtime = runtime.get_executor();
  services.desktop = &desktop;
  app::BackendOptions options;
  // Gives the backend a private data folder and a fixed name, and hides the two debug variables.
  // Other names fall through to the real environment.
  options.env = [data = (tmp / "data").string(), base = app::process_env()](const char* name) -> std::optional<std::string> {
    const std::string_view n = name;
    if (n == "TAVO_DATA_DIR") return data;
    if (n == "TAVO_DEVICE_NAME") return "Bench PC";
    if (n == "TAVO_DEBUG_LOG" || n == "TAVO_DEBUG_SEND") return std::nullopt;
    return base(name);
  };
  // Port 0 leaves the choice to the system; the sender is later given the result from
  // local_port().
  options.default_port = 0;
  auto started = app::start_backend(std::move(services), std::move(options));
  if (!started) die("the backend did not start: " + started.error());
  std::shared_ptr<app::Backend> backend = started->backend;
  // No event loop: this thread and then the controller are the only ones
  // that hand the backend events (no device connects here).
  for (int i = 0; i < o.transfers; ++i) backend->handle_event(tavo::event::Transfer{sample_transfer(i)});

  std::printf("window: the real window on a private Xvfb display (Mesa's software renderer), %u CPUs\n",
              std::thread::hardware_concurrency());
  FrameLog log;
  app::ui::WindowOptions wo;
  wo.backend = backend.get();
  wo.first_page = app::ui::Page::Transfers;
  wo.tray_available = [] { return true; };
  wo.on_frame = [&log](const app::ui::FrameStats& f) { log.add(f); };
  auto created = app::ui::MainWindow::create(std::move(wo));
  if (!created) die("no window: " + created.error());
  std::shared_ptr<app::ui::MainWindow> window = *created;
  backend->set_window_context(window);

  // window->run() holds the main thread until request_quit, so the measuring needs a thread of its
  // own. The join keeps the locals captured by reference alive for long enough.
  std::thread controller([&] {
    measure(*window, backend, std::move(started->events), log, o, tmp);
    window->request_quit();
  });
  window->run();
  controller.join();
  std::fflush(stdout);

  std::error_code ec;
  fs::remove_all(tmp, ec);
  // The backend's threads still run: end without destructors, as tavo does.
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a connection the other side has closed then returns an error instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  Options o;
  // Options come as flag and value pairs. A flag left without a value makes argc even, which the
  // usage check below catches.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (flag == "--frames") {
      o.frames = value;
    } else if (flag == "--idle-seconds") {
      o.idle_seconds = value;
    } else if (flag == "--transfers") {
      o.transfers = value;
    } else if (flag == "--receive-mib") {
      o.receive_mib = value;
    } else {
      die("unknown option " + flag);
    }
  }
  if (argc % 2 == 0) {
    die("usage: bench_window [--frames N] [--idle-seconds S] [--transfers T] [--receive-mib M]");
  }
  if (o.frames < 1 || o.idle_seconds < 1 || o.transfers < 0 || o.receive_mib < 0) die("counts must be positive");

  // Options are checked before this, so a mistake shows up before any session starts. A missing
  // tool skips the benchmark with exit code 0 rather than failing it.
  if (std::getenv(kInSessionVar) == nullptr) {
    for (const char* tool : {"Xvfb", "xauth", "dbus-daemon"}) {
      if (!on_path(tool)) {
        std::printf("window: skipped: %s is not installed (scripts/install-deps.sh installs it)\n", tool);
        return 0;
      }
    }
    // A notification server, so the sample transfers' toasts go somewhere.
    die(tavo::bench::rerun_under(TAVO_SESSION_SCRIPT,
                                 {"--x", "--service", "org.freedesktop.Notifications", TAVO_FAKE_NOTIFICATIONS},
                                 kInSessionVar, argc, argv));
  }
  return run(o);
}
