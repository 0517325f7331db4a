// Connections benchmark: tavo-host as its own process with 128 trusted
// devices, all connecting at once over TLS 1.3 with mutual certificates.
// Prints the handshake rate, the host's resident memory per idle session
// and its CPU use while the sessions sit idle, each against its target.
//
//   bench_connections [--host-bin PATH] [--sessions N] [--idle-seconds S]
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ssl.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "device.hpp"
#include "session.hpp"
#include "spawn.hpp"
#include "tavo/key_protector.hpp"
#include "tavo/trust_store.hpp"
#include "measure.hpp"

namespace {

using namespace tavo;
using namespace std::chrono_literals;
using tavo::bench::verdict;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
// Awaiting with this token yields the error code as a tuple element instead of throwing, so
// open_from can turn each failure into a string.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// The host admits at most 16 connections per address: spread the devices
// over 127.0.0.2, 127.0.0.3, ...
constexpr int kPerAddress = 16;

// std::exit does not unwind the stack: destructors of locals, such as the ones that close a fleet
// or wait for the host, do not run on this path.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_connections: %s\n", why.c_str());
  std::exit(1);
}

// ------------------------------------------------------------ the host process

class HostProcess {
 public:
  // Port 0 leaves the choice to the kernel. The real number comes back in the host's "listening"
  // event, which read_lines stores for port().
  HostProcess(const std::string& bin, const fs::path& data_dir, const fs::path& config_dir,
              std::vector<std::string> extra) {
    std::vector<std::string> argv = {bin, "--data-dir", data_dir.string(), "--port", "0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    int in[2];
    int out[2];
    // Close-on-exec keeps the parent's pipe ends out of the host. If the host inherited the write
    // end of its own stdin, it would never see end of file there. The dup2 actions below make
    // copies without the flag, so descriptors 0 and 1 survive the exec.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) die("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const int rc = tavo::bench::spawn_tool(&pid_, argv, config_dir, &actions);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) die("can't start " + bin + ": " + std::strerror(rc));
    // With the host's ends closed here, the host holds the write end of its stdout, and read_lines
    // sees end of file once that is closed.
    stdin_fd_ = in[1];
    stdout_fd_ = out[0];
    // Started last: the reader uses stdout_fd_ without a lock, so the field must be set before the
    // thread exists.
    reader_ = std::thread([this] { read_lines(); });
  }

  ~HostProcess() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);  // end of stdin: the host exits
    const auto deadline = Clock::now() + 10s;
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the host still runs, its pid once it is reaped and -1 on
    // an error; the last two end the loop. A host still running after 10 s is killed and then
    // reaped with a blocking wait.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    // Joined after the host is gone, because its exit is what ends the blocking read, and before
    // the descriptor is closed, so the thread can't read from a closed or reused one.
    reader_.join();
    ::close(stdout_fd_);
  }

  pid_t pid() const { return pid_; }

  // Waits until `pred(counts)` holds; false after `timeout`.
  template <class Pred>
  bool wait_for(std::chrono::milliseconds timeout, Pred pred) {
    std::unique_lock lock(mu_);
    // The predicate runs with mu_ held and also receives the port. It must not call counts() or
    // port(), which lock the same non-recursive mutex.
    return cv_.wait_for(lock, timeout, [&] { return pred(counts_, port_); });
  }

  std::uint16_t port() {
    if (!wait_for(20s, [](const auto&, std::uint16_t port) { return port != 0; })) die("tavo-host did not listen");
    std::lock_guard lock(mu_);
    return port_;
  }
  // Returns a copy, so a caller may use operator[] on it: an event not seen yet reads as 0 and the
  // shared map gains no entry.
  std::map<std::string, int> counts() {
    std::lock_guard lock(mu_);
    return counts_;
  }

 private:
  // Runs on reader_ until end of file or a read error. It turns the host's output, one JSON object
  // per line, into the counts and the port that wait_for checks.
  void read_lines() {
    std::string pending;
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t start = 0;
      // A read can end in the middle of a line. After `{a}` newline `{b`, the loop handles `{a}`,
      // start becomes 4, and the erase below leaves `{b` to be completed by the next read.
      for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        // The last argument turns exceptions off: text that isn't JSON gives a discarded value,
        // which is not an object, and the line is skipped.
        const auto j = nlohmann::json::parse(pending.substr(start, nl - start), nullptr, false);
        if (!j.is_object() || !j.contains("event")) continue;
        std::lock_guard lock(mu_);
        const std::string name = j["event"].get<std::string>();
        ++counts_[name];
        // Set under the same lock as the count, before the notify, so a waiter sees both changes
        // together.
        if (name == "listening") port_ = j["port"].get<std::uint16_t>();
        cv_.notify_all();
      }
      pending.erase(0, start);
    }
  }

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> counts_;  // guarded by mu_: events seen, by name
  std::uint16_t port_ = 0;             // guarded by mu_
};

// VmRSS of a process, in KiB.
long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // For "VmRSS:    1234 kB", substr(6) drops the key, and stol skips the blanks and stops at the
    // unit, giving 1234.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  // A process that has exited but is not yet reaped has no VmRSS line, so a host that died ends
  // the benchmark here instead of giving a false figure.
  die("can't read VmRSS");
}

// utime + stime of a process, in seconds.
double cpu_seconds(pid_t pid) {
  return bench::stat_cpu_seconds("/proc/" + std::to_string(pid) + "/stat").value_or(0);
}

// ------------------------------------------------------------ the devices

struct Device {
  DeviceIdentity identity;
  TlsContext tls;
  asio::ip::address_v4 source;
};

// The device library's connection, opened from a chosen source address.
asio::awaitable<Expected<void, std::string>> open_from(device::PcConnection& conn, asio::ip::address_v4 source,
                                                       std::uint16_t port) {
  auto& socket = conn.stream().lowest_layer();
  std::error_code ec;
  socket.open(asio::ip::tcp::v4(), ec);
  // Binding before the connect fixes the source address the host counts against; port 0 lets the
  // kernel pick the port. A failed open skips the bind and is reported by the same check below.
  if (!ec) socket.bind({source, 0}, ec);
  if (ec) co_return unexpected("bind: " + ec.message());
  auto [cec] = co_await socket.async_connect({asio::ip::make_address_v4("127.0.0.1"), port}, kTuple);
  if (cec) co_return unexpected("connect: " + cec.message());
  // The result is not checked: without this option small writes may be delayed, but the connection
  // still works.
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  auto [hec] = co_await conn.stream().async_handshake(asio::ssl::stream_base::client, kTuple);
  if (hec) co_return unexpected("TLS handshake: " + hec.message());
  co_return Expected<void, std::string>();
}

// The device side of the benchmark: an io_context on two threads and the sessions opened on it. It
// keeps a reference to the device list, so the list must outlive the fleet and stay unchanged
// meanwhile.
class Fleet {
 public:
  explicit Fleet(const std::vector<Device>& devices) : devices_(devices), guard_(io_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // Sessions are closed while the threads still run. stop() then makes run() return even with
  // handlers pending, and the join must come before io_ is destroyed.
  ~Fleet() {
    close_all();
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Opens `count` sessions at once (TLS + hello each); returns the seconds
  // from the first connect to the last PC hello.
  double connect(std::size_t count, std::uint16_t port) {
    // The coroutines below capture these locals by reference, so this method must not return while
    // one is running. It leaves only when all have counted themselves done, or through die, which
    // never returns.
    std::atomic<std::size_t> done{0};
    std::atomic<std::size_t> failed{0};
    std::mutex mu;
    std::condition_variable cv;
    std::string first_error;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < count; ++i) {
      // Two threads run io_, and a TLS stream must not be used by both at once; the strand keeps
      // each connection's handlers in sequence. `count` must not exceed the number of devices.
      auto conn = std::make_shared<device::PcConnection>(asio::make_strand(io_), devices_[i].tls);
      const Device* dev = &devices_[i];
      asio::co_spawn(
          conn->stream().get_executor(),
          [&, conn, dev, port]() -> asio::awaitable<void> {
            std::string error;
            auto opened = co_await open_from(*conn, dev->source, port);
            if (opened) {
              const Hello mine = device::device_hello(dev->identity, "Bench", "android", {});
              auto hello = co_await device::exchange_hello(*conn, mine);
              if (hello) {
                // This is the member mutex, which guards sessions_; `mu` below guards the state of
                // this one call. Neither is held across a co_await, where the coroutine could
                // resume on another thread.
                std::lock_guard lock(mu_);
                sessions_.push_back(device::Session::start(conn, nullptr, nullptr));
              } else {
                error = hello.error();
              }
            } else {
              error = opened.error();
            }
            std::lock_guard lock(mu);
            if (!error.empty()) {
              ++failed;
              if (first_error.empty()) first_error = error;
            }
            // Failures count as done too, so the wait ends without running into its timeout.
            // Changing the count under mu means the waiter can't miss the wake-up between its
            // check and its sleep.
            ++done;
            cv.notify_all();
          },
          asio::detached);
    }
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 60s, [&] { return done == count; })) die("handshakes did not finish");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // One failed session ends the benchmark, so a returned time covers a full set of handshakes.
    if (failed != 0) die(std::to_string(failed.load()) + " sessions failed: " + first_error);
    return seconds;
  }

  void close_all() {
    std::lock_guard lock(mu_);
    for (auto& s : sessions_) s->close();
    sessions_.clear();
  }

 private:
  const std::vector<Device>& devices_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::vector<std::shared_ptr<device::Session>> sessions_;  // guarded by mu_
};


}  // namespace

int main(int argc, char** argv) {
  // Writing to a connection the host has closed then returns an error instead of killing the
  // benchmark.
  std::signal(SIGPIPE, SIG_IGN);
  std::string host_bin = TAVO_HOST_BIN;
  std::size_t sessions = 128;
  int idle_seconds = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--host-bin") {
      host_bin = argv[i + 1];
    } else if (flag == "--sessions") {
      sessions = std::stoul(argv[i + 1]);
    } else if (flag == "--idle-seconds") {
      idle_seconds = std::stoi(argv[i + 1]);
    } else {
      die("unknown option " + flag);
    }
  }
  // A negative argument is caught here as well: stoul wraps "-1" to a huge value.
  if (sessions == 0 || sessions > 128) die("--sessions must be 1..128 (the host serves 128 connections at most)");

  std::string tmpl = (fs::temp_directory_path() / "tavo-bench-XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl holds the real directory name only after this call.
  if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp failed");
  const fs::path tmp = tmpl;
  const fs::path config = tmp / "config";  // the wrap keys stay here, never in the real home
  const fs::path host_dir = tmp / "host";

  // Device identities, all trusted by the host before it starts.
  FileKeyProtector protector(config / "tavo" / "identity-wrap.key");
  std::vector<Device> devices;
  std::vector<TrustedPeer> trusted;
  for (std::size_t i = 0; i <= sessions; ++i) {  // one more for the warm-up
    auto identity = load_or_create_identity(tmp / "devices" / std::to_string(i), "Bench", protector);
    if (!identity) die(identity.error().text());
    auto tls = device::client_context(*identity);
    if (!tls) die(tls.error());
    const auto source = asio::ip::make_address_v4(0x7F000002u + static_cast<std::uint32_t>(i / kPerAddress));
    // Reads the identity's id, so it must come before the move on the next line.
    trusted.push_back(new_trusted_peer(identity->device_id, "Bench " + std::to_string(i), "android"));
    devices.push_back(Device{std::move(*identity), std::move(*tls), source});
  }
  fs::create_directories(host_dir);
  // The temporary stream is flushed and closed at the end of this statement, so the list is on
  // disk before a host starts.
  std::ofstream(host_dir / "trusted.json") << format_trusted_json(trusted);
  // The extra device moves to its own list, leaving exactly `sessions` in devices. This has to
  // happen before a Fleet refers to that vector.
  std::vector<Device> warm_up = {devices.back()};
  devices.pop_back();

  std::printf("connections: %zu devices, tavo-host as its own process (pid measured alone), %u CPUs\n", sessions,
              std::thread::hardware_concurrency());

  // Counts add up over the host's whole life and must match exactly; an event not seen yet counts
  // as 0. Overshooting n fails the wait just as falling short does.
  auto count_is = [](const char* name, int n) {
    return [name, n](const std::map<std::string, int>& c, std::uint16_t) {
      auto it = c.find(name);
      return (it == c.end() ? 0 : it->second) == n;
    };
  };
  const int n = static_cast<int>(sessions);

  {
    // Memory, with pings every second: the sessions are alive and answering.
    HostProcess host(host_bin, host_dir, config, {"--ping-interval-ms", "1000"});
    const std::uint16_t port = host.port();
    {
      // One connection first, so one-time set-up (TLS tables, thread arenas)
      // is not counted as per-session memory.
      Fleet one(warm_up);
      one.connect(1, port);
    }
    // The baseline below must not include the warm-up session, so its end is awaited first.
    if (!host.wait_for(10s, count_is("peer_disconnected", 1))) die("the warm-up session did not end");
    std::this_thread::sleep_for(300ms);
    const long rss_before = rss_kib(host.pid());

    // Declared after the host and so destroyed before it: the sessions close while the host is
    // still running.
    Fleet fleet(devices);
    fleet.connect(sessions, port);
    // The warm-up session counts as well: with 128 sessions the host must have reported 129.
    if (!host.wait_for(10s, count_is("peer_connected", n + 1))) die("the host did not register every session");
    const double cpu_start = cpu_seconds(host.pid());
    const auto window_start = Clock::now();
    std::this_thread::sleep_for(4s);
    const double busy = cpu_seconds(host.pid()) - cpu_start;
    const double wall = std::chrono::duration<double>(Clock::now() - window_start).count();
    const long rss_with = rss_kib(host.pid());
    // The one expected disconnect is the warm-up's; more would mean that the memory was read with
    // fewer sessions open.
    if (host.counts()["peer_disconnected"] != 1) die("sessions were lost while idle");
    // For example, 10000 KiB before and 18960 KiB with 128 sessions gives 8960 / 128 = 70 KiB
    // each.
    const double per_session = static_cast<double>(rss_with - rss_before) / static_cast<double>(sessions);
    std::printf("connections: host memory per idle session: %.1f KiB (VmRSS %ld KiB before, %ld KiB with %zu "
                "sessions after 4 s of 1 s pings) (target <= 100 KiB) %s\n",
                per_session, rss_before, rss_with, sessions, verdict(per_session <= 100));
    std::printf("connections: host CPU with %zu sessions and pings every 1 s: %.2f %% of one core over %.1f s "
                "(for information)\n",
                sessions, 100 * busy / wall, wall);
  }

  {
    // Handshake rounds, then the idle window at the product's ping interval
    // (20 s), which holds one ping round of every session.
    HostProcess host(host_bin, host_dir, config, {});
    // A new host process, so its event counts start from zero again and the warm-up plays no part
    // in them.
    const std::uint16_t port = host.port();
    constexpr int kRounds = 3;
    std::vector<double> rates;
    double host_cpu = 0;
    auto fleet = std::make_unique<Fleet>(devices);
    for (int round = 1; round <= kRounds; ++round) {
      const double cpu_before = cpu_seconds(host.pid());
      const double seconds = fleet->connect(sessions, port);
      rates.push_back(static_cast<double>(sessions) / seconds);
      // With 128 sessions the totals are 128, 256 and 384. This wait is outside the timed seconds,
      // but the CPU the host spends during it is included in host_cpu.
      if (!host.wait_for(10s, count_is("peer_connected", n * round))) die("the host did not register every session");
      host_cpu += cpu_seconds(host.pid()) - cpu_before;
      // The last fleet stays connected for the idle window below.
      if (round == kRounds) break;
      fleet.reset();  // every session closes
      // The next round needs the host's connection slots: at 128 sessions, any still open would
      // push it over its limit.
      if (!host.wait_for(10s, count_is("peer_disconnected", n * round))) die("sessions did not end");
      fleet = std::make_unique<Fleet>(devices);
    }
    // Sorting a copy keeps `rates` in round order for the printout; with three rounds the median
    // is element 1.
    std::vector<double> sorted = rates;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted[sorted.size() / 2];
    std::printf("connections: handshakes (TCP + TLS 1.3 mutual certificates + hello), %zu at once: %.0f /s, median of "
                "%d rounds (%.0f, %.0f, %.0f) (target >= 500 /s) %s\n",
                sessions, median, kRounds, rates[0], rates[1], rates[2], verdict(median >= 500));
    // The devices share the CPUs with the host here; what the host itself
    // spends per handshake tells what it could serve alone.
    const double host_ms = 1000 * host_cpu / (kRounds * static_cast<double>(sessions));
    // For example, 0.768 s of host CPU over 3 x 128 = 384 handshakes is 2 ms each, or 500 per
    // second. A reading of zero prints 0 instead of dividing by it.
    std::printf("connections: host CPU per handshake: %.2f ms, about %.0f /s per core for the host alone "
                "(for information)\n",
                host_ms, host_ms > 0 ? 1000 / host_ms : 0.0);

    std::this_thread::sleep_for(1s);
    const double cpu_start = cpu_seconds(host.pid());
    const auto window_start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    const double busy = cpu_seconds(host.pid()) - cpu_start;
    const double wall = std::chrono::duration<double>(Clock::now() - window_start).count();
    // Every round but the last closed its sessions, so 2 x 128 = 256 disconnects are expected; any
    // more happened during the idle window.
    if (host.counts()["peer_disconnected"] != n * (kRounds - 1)) die("sessions were lost while idle");
    const double percent = 100 * busy / wall;
    std::printf("connections: host CPU while idle with %zu sessions (ping interval 20 s): %.2f %% of one core over "
                "%.1f s (target < 1 %%) %s\n",
                sessions, percent, wall, verdict(percent < 1));
  }

  std::error_code ec;
  // Both hosts have been waited for by now, as their blocks have ended, so neither still uses the
  // directory. The error_code overload keeps a failed removal from throwing.
  fs::remove_all(tmp, ec);
  // Reached whether or not the targets were met; the verdicts appear only in the printed lines.
  return 0;
}
