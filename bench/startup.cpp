// Start-up benchmark: the desktop application `tavo` as its own process, with
// tavo-peer processes as its devices. Prints, each against its target:
// - exec until the "EVENT Listening" trace line and until "FRAME first" (the
//   window's first frame), median of N starts in the same data directory
//   (the first one makes the identity);
// - the hidden application's (--background) CPU while D paired devices sit
//   connected, and its resident memory then.
//
// It re-runs itself in a private network namespace (scripts/app-netns.sh:
// a veth address, so the pairing URI lists a non-loopback address as on a
// LAN and no traffic reaches the machine's own interfaces) and a private
// session (scripts/test-session.sh --x: Xvfb, session bus, HOME and XDG
// folders). It skips with a line when the namespace or the display cannot
// be made here.
//
//   bench_startup [--starts N] [--idle-seconds S] [--devices D]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "spawn.hpp"
#include "measure.hpp"

namespace {

using namespace std::chrono_literals;
using tavo::bench::verdict;
using tavo::bench::on_path;
using tavo::bench::ms_between;
using tavo::bench::median;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Set in the environment of the re-run inside the namespace and session.
constexpr char kInSessionVar[] = "TAVO_BENCH_STARTUP_SESSION";
// How long one start may take to reach a line before the run gives up.
constexpr auto kStartDeadline = 60s;
constexpr auto kExitDeadline = 15s;
// Connections, hellos and the first pings settle before the idle window.
constexpr auto kSettle = 3s;

// The processes started here and not yet waited for: die() ends them, so
// a failed run leaves nothing behind.
std::mutex g_children_mu;
std::vector<pid_t> g_children;  // guarded by g_children_mu

void add_child(pid_t pid) {
  std::lock_guard lock(g_children_mu);
  g_children.push_back(pid);
}

void forget_child(pid_t pid) {
  std::lock_guard lock(g_children_mu);
  std::erase(g_children, pid);
}

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_startup: %s\n", why.c_str());
  {
    std::lock_guard lock(g_children_mu);
    for (const pid_t pid : g_children) ::kill(pid, SIGKILL);
  }
  std::exit(1);
}

std::string joined_ms(const std::vector<double>& v) {
  std::string s;
  char buf[32];
  for (const double ms : v) {
    std::snprintf(buf, sizeof buf, "%s%.0f", s.empty() ? "" : ", ", ms);
    s += buf;
  }
  return s;
}

// utime + stime of a process (all its threads), in seconds.
double cpu_seconds(pid_t pid) {
  const auto seconds = tavo::bench::stat_cpu_seconds("/proc/" + std::to_string(pid) + "/stat");
  if (!seconds) die("can't read /proc/" + std::to_string(pid) + "/stat");
  return *seconds;
}

// A "Name:   N kB" field of /proc/<pid>/status, in KiB.
long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  die("can't read " + field + " of " + std::to_string(pid));
}

// "start-end perms offset dev inode   path" opens each mapping in smaps;
// the lines between ("Rss:   12 kB") describe it.
bool is_mapping_header(const std::string& line) {
  const std::string range = line.substr(0, line.find(' '));
  auto in_range = [](char c) { return c == '-' || std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  return range.find('-') != std::string::npos && std::all_of(range.begin(), range.end(), in_range);
}

// The mapped file with the most resident memory, and that memory in KiB:
// which library a figure over its target comes from.
std::pair<std::string, long> largest_mapped_file(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, long> by_file;
  std::string current;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Rss:", 0) == 0) {
      if (!current.empty()) by_file[current] += std::stol(line.substr(4));
    } else if (is_mapping_header(line)) {
      // The path is what follows the inode; anonymous mappings have none.
      std::istringstream fields(line);
      std::string skip;
      for (int i = 0; i < 5; ++i) fields >> skip;
      std::getline(fields >> std::ws, current);
      if (current.empty() || current[0] != '/') current.clear();
    }
  }
  std::pair<std::string, long> largest{"", 0};
  for (const auto& [file, kib] : by_file) {
    if (kib > largest.second) largest = {file, kib};
  }
  return largest;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Kills `pid` and waits for it.
void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  forget_child(pid);
}

// Waits for `pid` until `deadline`; its wait status, or nothing.
std::optional<int> wait_until(pid_t pid, Clock::time_point deadline) {
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      forget_child(pid);
      return status;
    }
    if (r < 0 && errno != EINTR) die("waitpid: " + std::string(std::strerror(errno)));
    if (Clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

std::string describe_status(int status) {
  if (WIFEXITED(status)) return "status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

// ------------------------------------------------------------ the trace lines

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "EVENT Listening(port: 47637)": the core's listening event in the trace.
bool is_listening(std::string_view line) {
  return starts_with(line, "EVENT ") && starts_with(lower(line.substr(6)), "listening");
}
bool is_first_frame(std::string_view line) { return starts_with(line, "FRAME first"); }
bool is_paired(std::string_view line) { return starts_with(line, "EVENT paired "); }
bool is_connected(std::string_view line) { return starts_with(line, "EVENT connected "); }
bool is_disconnected(std::string_view line) { return starts_with(line, "EVENT disconnected"); }

// The first number after "port" in a listening line.
std::optional<std::uint16_t> port_of(std::string_view line) {
  const std::size_t at = lower(line).find("port");
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + 4;
  while (i < line.size() && !std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
  unsigned long port = 0;
  std::size_t digits = 0;
  for (; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])) && digits < 6; ++i, ++digits) {
    port = port * 10 + static_cast<unsigned long>(line[i] - '0');
  }
  if (digits == 0 || port == 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

// A query parameter of the pairing URI, percent-decoded.
std::optional<std::string> uri_param(const std::string& uri, const std::string& key) {
  const std::size_t q = uri.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::istringstream params(uri.substr(q + 1));
  for (std::string param; std::getline(params, param, '&');) {
    if (!starts_with(param, key + "=")) continue;
    std::string value;
    for (std::size_t i = key.size() + 1; i < param.size(); ++i) {
      if (param[i] == '%' && i + 2 < param.size() && std::isxdigit(static_cast<unsigned char>(param[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(param[i + 2]))) {
        value += static_cast<char>(std::stoi(param.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        value += param[i];
      }
    }
    return value;
  }
  return std::nullopt;
}

// ------------------------------------------------------------ the application

struct Line {
  Clock::time_point at;
  std::string text;
};

// One run of `tavo`: started in the session's environment plus `env`, its
// standard error read line by line with the instant each line arrived.
class App {
 public:
  App(const std::string& bin, const std::vector<std::string>& args,
      const std::vector<std::pair<std::string, std::string>>& env) {
    // The session's environment without our variables from outside (the
    // namespace's TAVO_TEST_ADDRESS stays), then this run's.
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!starts_with(*e, "TAVO_") || starts_with(*e, "TAVO_TEST_ADDRESS=")) env_strings.emplace_back(*e);
    }
    for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
    std::vector<std::string> argv = {bin};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargs;
    for (auto& a : argv) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) die("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    started_ = Clock::now();
    const int rc = ::posix_spawn(&pid_, cargs[0], &actions, nullptr, cargs.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(err[1]);
    if (rc == 0) add_child(pid_);
    if (rc != 0) {
      ::close(err[0]);
      die("can't start " + bin + ": " + std::strerror(rc));
    }
    stderr_fd_ = err[0];
    reader_ = std::thread([this] { read_lines(); });
  }

  ~App() {
    if (!reaped_) kill_and_reap(pid_);
    reader_.join();
    ::close(stderr_fd_);
  }

  App(const App&) = delete;
  App& operator=(const App&) = delete;

  pid_t pid() const { return pid_; }
  Clock::time_point started() const { return started_; }

  // The first line matching `pred`; dies with the application's last lines
  // when none comes before `timeout` or the process ends first.
  Line wait_line(const std::function<bool(std::string_view)>& pred, std::chrono::milliseconds timeout,
                 const std::string& what) {
    std::unique_lock lock(mu_);
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      for (const Line& l : lines_) {
        if (pred(l.text)) return l;
      }
      if (eof_) fail_locked("tavo ended before " + what);
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) fail_locked("no " + what + " in time");
    }
  }

  std::size_t count(const std::function<bool(std::string_view)>& pred) {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(
        std::count_if(lines_.begin(), lines_.end(), [&](const Line& l) { return pred(l.text); }));
  }

  // Waits until `n` lines match `pred`, or dies.
  void wait_count(const std::function<bool(std::string_view)>& pred, std::size_t n,
                  std::chrono::milliseconds timeout, const std::string& what) {
    std::unique_lock lock(mu_);
    auto enough = [&] {
      return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(),
                                                     [&](const Line& l) { return pred(l.text); })) >= n;
    };
    if (!cv_.wait_for(lock, timeout, [&] { return enough() || eof_; }) || !enough()) {
      fail_locked(eof_ ? "tavo ended before " + what : "no " + what + " in time");
    }
  }

  // SIGTERM, then the wait status; nothing when it did not end in time (it
  // is killed then).
  std::optional<int> terminate() {
    ::kill(pid_, SIGTERM);
    std::optional<int> status = wait_until(pid_, Clock::now() + kExitDeadline);
    if (!status) kill_and_reap(pid_);
    reaped_ = true;
    return status;
  }

 private:
  void read_lines() {
    std::string pending;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(stderr_fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      const auto at = Clock::now();
      std::lock_guard lock(mu_);
      if (n <= 0) {
        if (!pending.empty()) lines_.push_back(Line{at, pending});
        eof_ = true;
        cv_.notify_all();
        return;
      }
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines_.push_back(Line{at, pending.substr(start, nl - start)});
      }
      pending.erase(0, start);
      cv_.notify_all();
    }
  }

  [[noreturn]] void fail_locked(const std::string& why) {
    std::string tail;
    const std::size_t from = lines_.size() > 20 ? lines_.size() - 20 : 0;
    for (std::size_t i = from; i < lines_.size(); ++i) tail += "\n  tavo: " + lines_[i].text;
    die(why + (tail.empty() ? " (tavo wrote nothing to standard error)" : "; its last lines:" + tail));
  }

  pid_t pid_ = -1;
  Clock::time_point started_;
  int stderr_fd_ = -1;
  bool reaped_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Line> lines_;  // guarded by mu_
  bool eof_ = false;         // guarded by mu_
};

// ------------------------------------------------------------ the devices

// A tavo-peer process, its standard output and error in files of its own.
class Peer {
 public:
  Peer(const std::string& bin, const fs::path& dir, const fs::path& config, std::vector<std::string> args,
       bool keep_stdin)
      : log_(dir / "peer.log") {
    fs::create_directories(dir);
    std::vector<std::string> argv = {bin, "--data-dir", (dir / "data").string(), "--name", dir.filename().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int in[2] = {-1, -1};
    if (keep_stdin) {
      // `connect` ends at the end of its standard input.
      if (::pipe2(in, O_CLOEXEC) != 0) die("pipe failed");
      posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (dir / "peer.out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int rc = tavo::bench::spawn_tool(&pid_, argv, config, &actions);
    posix_spawn_file_actions_destroy(&actions);
    if (rc == 0) add_child(pid_);
    if (keep_stdin) {
      ::close(in[0]);
      stdin_fd_ = in[1];
    }
    if (rc != 0) die("can't start " + bin + ": " + std::strerror(rc));
  }

  ~Peer() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    if (!reaped_) {
      ::kill(pid_, SIGTERM);
      if (!wait_until(pid_, Clock::now() + kExitDeadline)) kill_and_reap(pid_);
    }
  }

  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Waits for the end of a command that ends by itself; dies with its
  // reason unless it succeeded.
  void finish(const std::string& what) {
    const std::optional<int> status = wait_until(pid_, Clock::now() + kStartDeadline);
    if (!status) die(what + ": tavo-peer did not finish in time");
    reaped_ = true;
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
      die(what + ": tavo-peer ended with " + describe_status(*status) + ": " + read_file(log_));
    }
  }

  bool running() {
    if (reaped_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      forget_child(pid_);
      reaped_ = true;
      return false;
    }
    return true;
  }

  std::string log() const { return read_file(log_); }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  bool reaped_ = false;
};

// ------------------------------------------------------------ the measurements

struct Options {
  int starts = 5;
  int idle_seconds = 20;
  int devices = 4;
};

struct Run {
  std::string app_bin;
  std::string peer_bin;
  fs::path tmp;
  fs::path data;          // the application's data directory, kept across starts
  fs::path peer_config;   // the devices' wrap keys, apart from the application's
  int terminations = 0;   // SIGTERMs sent
  int clean_ends = 0;     // of which ended with status 0
  std::string first_bad;  // how the first other one ended

  std::vector<std::pair<std::string, std::string>> env(std::optional<fs::path> uri_file = std::nullopt) const {
    std::vector<std::pair<std::string, std::string>> e = {
        {"TAVO_DATA_DIR", data.string()},
        {"TAVO_DEVICE_NAME", "Bench PC"},
        {"TAVO_NO_MDNS", ""},  // no advertisement: present and empty
        {"TAVO_DEBUG_LOG", "1"},
    };
    if (uri_file) e.emplace_back("TAVO_PAIR_URI_FILE", uri_file->string());
    return e;
  }

  void end(App& app) {
    ++terminations;
    const std::optional<int> status = app.terminate();
    if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) {
      ++clean_ends;
    } else if (first_bad.empty()) {
      first_bad = status ? describe_status(*status) : "still running after " +
                                                           std::to_string(kExitDeadline.count()) + " s";
    }
  }
};

void start_times(Run& run, const Options& o) {
  std::vector<double> listening;
  std::vector<double> frame;
  for (int i = 0; i < o.starts; ++i) {
    App app(run.app_bin, {}, run.env());
    const Line l = app.wait_line(is_listening, kStartDeadline, "\"EVENT Listening\" line");
    const Line f = app.wait_line(is_first_frame, kStartDeadline, "\"FRAME first\" line");
    listening.push_back(ms_between(app.started(), l.at));
    frame.push_back(ms_between(app.started(), f.at));
    run.end(app);
  }
  std::printf("startup: exec until \"EVENT Listening\": median %.0f ms of %d starts (%s ms; the first made the "
              "identity) (for information)\n",
              median(listening), o.starts, joined_ms(listening).c_str());
  std::printf("startup: exec until \"FRAME first\" (the window's first frame): median %.0f ms of %d starts (%s ms) "
              "(for information)\n",
              median(frame), o.starts, joined_ms(frame).c_str());
}

// Pairs each device through the URI a start writes (one device per URI);
// returns the address the last URI lists first.
std::string pair_devices(Run& run, const Options& o) {
  std::string host;
  for (int i = 0; i < o.devices; ++i) {
    const fs::path uri_file = run.tmp / "pair-uri";
    std::error_code ec;
    fs::remove(uri_file, ec);
    App app(run.app_bin, {"--background"}, run.env(uri_file));
    app.wait_line(is_listening, kStartDeadline, "\"EVENT Listening\" line");
    const auto deadline = Clock::now() + kStartDeadline;
    while (!fs::exists(uri_file)) {
      if (Clock::now() > deadline) die("no pairing URI in " + uri_file.string());
      std::this_thread::sleep_for(10ms);
    }
    const std::string uri = read_file(uri_file);  // written atomically: whole
    const std::string hosts = uri_param(uri, "h").value_or("");
    host = hosts.substr(0, hosts.find(','));
    if (host.empty() || starts_with(host, "127.")) die("the pairing URI lists no non-loopback address: " + uri);
    Peer pair(run.peer_bin, run.tmp / ("device-" + std::to_string(i + 1)), run.peer_config, {"pair", "--uri", uri},
              false);
    pair.finish("pairing device " + std::to_string(i + 1));
    app.wait_count(is_paired, 1, 10s, "\"EVENT paired\" line");
    run.end(app);
  }
  return host;
}

void idle(Run& run, const Options& o, const std::string& host) {
  App app(run.app_bin, {"--background"}, run.env());
  const Line l = app.wait_line(is_listening, kStartDeadline, "\"EVENT Listening\" line");
  const std::optional<std::uint16_t> port = port_of(l.text);
  if (!port) die("no port in \"" + l.text + "\"");
  std::vector<std::unique_ptr<Peer>> devices;
  for (int i = 0; i < o.devices; ++i) {
    devices.push_back(std::make_unique<Peer>(run.peer_bin, run.tmp / ("device-" + std::to_string(i + 1)),
                                             run.peer_config,
                                             std::vector<std::string>{"connect", "--host", host, "--port",
                                                                      std::to_string(*port)},
                                             true));
  }
  const auto deadline = Clock::now() + kStartDeadline;
  while (app.count(is_connected) < devices.size()) {
    for (std::size_t i = 0; i < devices.size(); ++i) {
      if (!devices[i]->running()) {
        die("device " + std::to_string(i + 1) + " did not stay connected: " + devices[i]->log());
      }
    }
    if (Clock::now() > deadline) die("not every device connected in time");
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(kSettle);

  const double cpu_before = cpu_seconds(app.pid());
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(o.idle_seconds));
  const double busy = cpu_seconds(app.pid()) - cpu_before;
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const long rss = status_kib(app.pid(), "VmRSS");
  const long anon = status_kib(app.pid(), "RssAnon");
  const long file = status_kib(app.pid(), "RssFile");
  const auto [largest, largest_kib] = largest_mapped_file(app.pid());
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (!devices[i]->running()) die("device " + std::to_string(i + 1) + " ended while idle: " + devices[i]->log());
  }
  if (app.count(is_disconnected) != 0) die("a device was disconnected while idle");

  const double percent = 100 * busy / wall;
  std::printf("startup: hidden (--background) with %d connected devices: idle CPU %.3f %% of one core over %.1f s "
              "(target < 0.5 %%) %s\n",
              o.devices, percent, wall, verdict(percent < 0.5));
  const double mib = static_cast<double>(rss) / 1024;
  std::printf("startup: hidden with %d connected devices: resident memory (VmRSS) %.1f MiB (target < 60 MiB) %s\n",
              o.devices, mib, verdict(mib < 60));
  std::printf("startup:   of which private (RssAnon) %.1f MiB, mapped files (RssFile) %.1f MiB, the largest %s "
              "%.1f MiB (for information)\n",
              static_cast<double>(anon) / 1024, static_cast<double>(file) / 1024, largest.c_str(),
              static_cast<double>(largest_kib) / 1024);
  run.end(app);
  devices.clear();
}

int run_bench(const Options& o) {
  std::string tmpl = (fs::temp_directory_path() / "tavo-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp failed");
  Run run;
  run.app_bin = TAVO_APP_BIN;
  run.peer_bin = TAVO_PEER_BIN;
  run.tmp = tmpl;
  run.data = run.tmp / "pc";
  run.peer_config = run.tmp / "peer-config";

  const char* address = std::getenv("TAVO_TEST_ADDRESS");
  std::printf("startup: tavo as its own process in a private network namespace (%s) and X display, tavo-peer "
              "processes as devices, %u CPUs\n",
              address != nullptr ? address : "its veth address", std::thread::hardware_concurrency());
  std::fflush(stdout);
  start_times(run, o);
  std::fflush(stdout);
  const std::string host = pair_devices(run, o);
  idle(run, o, host);
  std::printf("startup: SIGTERM ended tavo with status 0 in %d of %d runs%s%s (target: all) %s\n", run.clean_ends,
              run.terminations, run.first_bad.empty() ? "" : "; first other end: ", run.first_bad.c_str(),
              verdict(run.clean_ends == run.terminations));

  std::error_code ec;
  fs::remove_all(run.tmp, ec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (flag == "--starts") {
      o.starts = value;
    } else if (flag == "--idle-seconds") {
      o.idle_seconds = value;
    } else if (flag == "--devices") {
      o.devices = value;
    } else {
      die("unknown option " + flag);
    }
  }
  if (argc % 2 == 0) die("usage: bench_startup [--starts N] [--idle-seconds S] [--devices D]");
  if (o.starts < 1 || o.idle_seconds < 1 || o.devices < 1) die("every count must be at least 1");

  if (std::getenv(kInSessionVar) == nullptr) {
    if (::geteuid() != 0) {
      std::printf("startup: skipped: the private network namespace needs root\n");
      return 0;
    }
    if (::access(TAVO_NETNS_SCRIPT, X_OK) != 0) {
      std::printf("startup: skipped: %s is missing\n", TAVO_NETNS_SCRIPT);
      return 0;
    }
    for (const char* tool : {"ip", "Xvfb", "xauth", "dbus-daemon"}) {
      if (!on_path(tool)) {
        std::printf("startup: skipped: %s is not installed (scripts/install-deps.sh installs it)\n", tool);
        return 0;
      }
    }
    // Our own namespace, display and session bus: nothing reaches the
    // machine's interfaces or the user's desktop.
    die(tavo::bench::rerun_under(TAVO_NETNS_SCRIPT, {"--", TAVO_SESSION_SCRIPT, "--x"}, kInSessionVar, argc,
                                 argv));
  }
  return run_bench(o);
}
