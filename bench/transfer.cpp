// Transfer benchmark: one 1 GiB file in the page cache moved over 127.0.0.1
//   (a) by openssl s_client -> s_server with TLS 1.3: the ceiling;
//   (b) by tavo-peer send -> tavo-host --auto-accept (device to PC);
//   (c) by tavo-host offer -> tavo-peer receive (PC to device);
// then 1,000 files of 64 KiB each way. Each tool runs as its own process;
// their peak resident memory is their VmHWM, read until they exit. Prints MB/s,
// the ratios to the ceiling and the targets next to each figure. The PC
// side flushes every received file to disk before it reports it saved, so
// its figures include that flush; s_server's do not.
//
//   bench_transfer [--mib N] [--small-files N] [--rounds N] [--host-bin PATH] [--peer-bin PATH]
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavo/crypto.hpp"
#include "spawn.hpp"
#include "tavo/trust_store.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

// The bench's own directory, removed on the way out, also after a failure.
fs::path g_tmp;
// Runs so far: each saves into a folder of its own.
int g_runs = 0;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_transfer: %s\n", why.c_str());
  if (!g_tmp.empty()) {
    std::error_code ec;
    fs::remove_all(g_tmp, ec);
  }
  std::exit(1);
}

// A child process: argv, the environment with XDG_CONFIG_HOME replaced (the
// tools' wrap keys stay in the bench's directory) and the debug trace off;
// stdin from a pipe we hold or from a file, stdout into a file or read line
// by line.
class Child {
 public:
  struct Io {
    std::optional<fs::path> stdin_file;   // else a pipe, kept open until close_stdin()
    std::optional<fs::path> stdout_file;  // else lines, see wait_line()
    fs::path stderr_file = "/dev/null";
  };

  Child(std::vector<std::string> argv, const fs::path& config_dir, const Io& io) : stderr_file_(io.stderr_file) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    if (io.stdin_file) {
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, io.stdin_file->c_str(), O_RDONLY, 0);
    } else {
      if (::pipe2(in, O_CLOEXEC) != 0) die("pipe failed");
      posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    }
    if (io.stdout_file) {
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, io.stdout_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    } else {
      if (::pipe2(out, O_CLOEXEC) != 0) die("pipe failed");
      posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, io.stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    const int rc = tavo::bench::spawn_tool(&pid_, argv, config_dir, &actions);
    posix_spawn_file_actions_destroy(&actions);
    if (in[0] >= 0) ::close(in[0]);
    if (out[1] >= 0) ::close(out[1]);
    if (rc != 0) die("can't start " + argv[0] + ": " + std::strerror(rc));
    stdin_fd_ = in[1];
    if (out[0] >= 0) {
      stdout_fd_ = out[0];
      reader_ = std::thread([this] { read_lines(); });
    }
    sampler_ = std::thread([this] { sample_memory(); });
  }

  ~Child() {
    close_stdin();
    if (!status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    stop_sampling();
    if (reader_.joinable()) reader_.join();
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
  }

  pid_t pid() const { return pid_; }

  void write_line(const std::string& line) {
    const std::string data = line + "\n";
    if (::write(stdin_fd_, data.data(), data.size()) != static_cast<ssize_t>(data.size())) die("can't write a command");
  }
  void close_stdin() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    stdin_fd_ = -1;
  }

  // The first stdout line (parsed) for which `pred` holds; dies after `timeout`.
  json wait_line(const std::function<bool(const json&)>& pred, std::chrono::seconds timeout, const char* what) {
    std::unique_lock lock(mu_);
    std::size_t next = 0;
    json found;
    const bool ok = cv_.wait_for(lock, timeout, [&] {
      for (; next < lines_.size(); ++next) {
        if (pred(lines_[next])) {
          found = lines_[next];
          return true;
        }
      }
      return eof_;
    });
    if (!ok || found.is_null()) die(std::string("no ") + what + "; stderr: " + stderr_text());
    return found;
  }

  struct Exit {
    int status = -1;
    long max_rss_kib = 0;
    double cpu_seconds = 0;
  };
  // Waits for the exit; dies after `timeout`.
  Exit wait(std::chrono::seconds timeout, const char* what) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      int status = 0;
      rusage usage{};
      const pid_t r = ::wait4(pid_, &status, WNOHANG, &usage);
      if (r == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        stop_sampling();
        Exit e;
        e.status = *status_;
        e.max_rss_kib = peak_kib_ > 0 ? peak_kib_ : usage.ru_maxrss;
        e.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        return e;
      }
      if (Clock::now() > deadline) die(std::string(what) + " did not finish in time; stderr: " + stderr_text());
      std::this_thread::sleep_for(2ms);
    }
  }

  std::string stderr_text() const {
    std::ifstream in(stderr_file_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  // VmHWM, the process's own high-water mark, read until it exits: rusage's
  // ru_maxrss would also count the memory of this process, which the child
  // shared until its exec.
  void sample_memory() {
    const std::string path = "/proc/" + std::to_string(pid_) + "/status";
    std::unique_lock lock(sample_mu_);
    while (!sampling_done_) {
      lock.unlock();
      std::ifstream in(path);
      std::string line;
      while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
          const long kib = std::stol(line.substr(6));
          if (kib > peak_kib_) peak_kib_ = kib;
        }
      }
      lock.lock();
      sample_cv_.wait_for(lock, 5ms, [this] { return sampling_done_; });
    }
  }

  void stop_sampling() {
    {
      std::lock_guard lock(sample_mu_);
      sampling_done_ = true;
    }
    sample_cv_.notify_all();
    if (sampler_.joinable()) sampler_.join();
  }

  void read_lines() {
    std::string pending;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        json j = json::parse(pending.substr(start, nl - start), nullptr, false);
        if (j.is_discarded()) continue;
        std::lock_guard lock(mu_);
        lines_.push_back(std::move(j));
        cv_.notify_all();
      }
      pending.erase(0, start);
    }
    std::lock_guard lock(mu_);
    eof_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  fs::path stderr_file_;
  std::optional<int> status_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> lines_;  // guarded by mu_
  bool eof_ = false;         // guarded by mu_
  std::thread sampler_;
  std::mutex sample_mu_;
  std::condition_variable sample_cv_;
  bool sampling_done_ = false;  // guarded by sample_mu_
  long peak_kib_ = 0;  // written by the sampler; read once it has been joined
};

// A port that was free a moment ago.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    die("can't find a free port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// Whether something listens on 127.0.0.1:port (without connecting to it:
// s_server takes exactly one connection).
bool listening_on(std::uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  char want[16];
  std::snprintf(want, sizeof want, ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == want) return true;
  }
  return false;
}

void write_file_of(const fs::path& path, std::uint64_t size, std::uint32_t seed) {
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint8_t> block = tavo::random_bytes(1 << 20);
  for (std::uint64_t left = size; left > 0;) {
    block[0] = static_cast<std::uint8_t>(seed);
    block[1] = static_cast<std::uint8_t>(left >> 20);  // no two blocks alike
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
  if (!out) die("can't write " + path.string());
}

// Reads the file once, so every run starts with it in the page cache.
// Writes the earlier runs left dirty go to disk first: otherwise their
// writeback lands in the middle of the next run and in its fsyncs.
void quiet_disk() { ::sync(); }

void warm(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buf(1 << 20);
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
  }
}

std::uint64_t bytes_in(const fs::path& dir) {
  std::uint64_t total = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file()) total += e.file_size();
  }
  return total;
}

struct Run {
  double seconds = 0;
  std::uint64_t bytes = 0;
  Child::Exit host;  // tavo-host, or s_server
  Child::Exit peer;  // tavo-peer, or s_client
  double mb_per_s() const { return static_cast<double>(bytes) / seconds / 1e6; }
};

struct Setup {
  std::string host_bin;
  std::string peer_bin;
  fs::path tmp;
  fs::path config;
  fs::path host_dir;
  fs::path peer_dir;
  std::string peer_id;
};

Run run_openssl(const Setup& s, const fs::path& file) {
  const fs::path cert = s.tmp / "ceiling.crt";
  const fs::path key = s.tmp / "ceiling.key";
  if (!fs::exists(cert)) {
    Child req({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
               "-keyout", key.string(), "-out", cert.string(), "-subj", "/CN=bench", "-days", "1"},
              s.config, {std::nullopt, s.tmp / "req.out", s.tmp / "req.err"});
    if (req.wait(30s, "openssl req").status != 0) die("openssl req failed");
  }
  const std::uint16_t port = free_port();
  const fs::path received = s.tmp / "ceiling.received";
  // s_server's stdin is our pipe, never written: at end of input it would
  // spin, and with data it would send it.
  Child server({"/usr/bin/openssl", "s_server", "-quiet", "-naccept", "1", "-tls1_3", "-accept",
                "127.0.0.1:" + std::to_string(port), "-cert", cert.string(), "-key", key.string()},
               s.config, {std::nullopt, received, s.tmp / "s_server.err"});
  const auto wait_until = Clock::now() + 10s;
  while (!listening_on(port)) {
    if (Clock::now() > wait_until) die("s_server did not listen: " + server.stderr_text());
    std::this_thread::sleep_for(5ms);
  }
  const auto start = Clock::now();
  // -no_ign_eof: close once the whole file was read and written;
  // -nocommands: lines of the file starting with "R" or "K" are data, not
  // requests to renegotiate or update keys.
  Child client({"/usr/bin/openssl", "s_client", "-quiet", "-no_ign_eof", "-nocommands", "-tls1_3", "-connect",
                "127.0.0.1:" + std::to_string(port)},
               s.config, {file, s.tmp / "s_client.out", s.tmp / "s_client.err"});
  Run r;
  r.peer = client.wait(600s, "s_client");
  r.host = server.wait(60s, "s_server");
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.bytes = fs::file_size(received);
  if (r.bytes != fs::file_size(file)) {
    die("s_server received " + std::to_string(r.bytes) + " of " + std::to_string(fs::file_size(file)) + " bytes");
  }
  fs::remove(received);
  return r;
}

std::vector<std::string> host_argv(const Setup& s, const fs::path& save_dir, bool auto_accept) {
  std::vector<std::string> argv = {s.host_bin, "--data-dir", s.host_dir.string(), "--port", "0", "--save-dir",
                                   save_dir.string()};
  if (auto_accept) argv.push_back("--auto-accept");
  return argv;
}

std::uint16_t host_port(Child& host) {
  return host.wait_line([](const json& j) { return j.value("event", "") == "listening"; }, 20s, "listening line")["port"];
}

// Waits for the device's end, then the host's, and checks that `saved`
// holds every byte of `files`.
Run finish_run(Child& host, Child& peer, Clock::time_point start, const std::vector<fs::path>& files,
               const fs::path& saved, const std::string& what, const std::string& saver) {
  Run r;
  r.peer = peer.wait(600s, what.c_str());
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (r.peer.status != 0) die(what + " failed: " + peer.stderr_text());
  host.close_stdin();
  r.host = host.wait(30s, "tavo-host");
  r.bytes = bytes_in(saved);
  std::uint64_t expected = 0;
  for (const auto& f : files) expected += fs::file_size(f);
  if (r.bytes != expected) {
    die(saver + " saved " + std::to_string(r.bytes) + " of " + std::to_string(expected) + " bytes");
  }
  // Many small files stay until the bench ends: deleting a thousand files
  // just before the next run makes the file system's inode allocation scan
  // past them, which would be measured as the next run's cost.
  if (files.size() == 1) fs::remove_all(saved);
  return r;
}

// (b): the device sends, the PC saves.
Run run_device_sends(const Setup& s, const std::vector<fs::path>& files) {
  const fs::path saved = s.tmp / ("host-saved-" + std::to_string(++g_runs));
  fs::create_directories(saved);
  Child host(host_argv(s, saved, true), s.config, {std::nullopt, std::nullopt, s.tmp / "host.err"});
  const std::uint16_t port = host_port(host);
  std::vector<std::string> argv = {s.peer_bin, "--data-dir", s.peer_dir.string(), "send", "--port",
                                   std::to_string(port)};
  for (const auto& f : files) argv.push_back(f.string());
  const auto start = Clock::now();
  Child peer(argv, s.config, {std::nullopt, s.tmp / "peer.out", s.tmp / "peer.err"});
  peer.close_stdin();
  return finish_run(host, peer, start, files, saved, "tavo-peer send", "the host");
}

// (c): the PC offers, the device saves.
Run run_pc_sends(const Setup& s, const std::vector<fs::path>& files) {
  const fs::path saved = s.tmp / ("peer-saved-" + std::to_string(++g_runs));
  Child host(host_argv(s, s.tmp / "unused", false), s.config, {std::nullopt, std::nullopt, s.tmp / "host.err"});
  const std::uint16_t port = host_port(host);
  Child peer({s.peer_bin, "--data-dir", s.peer_dir.string(), "receive", "--port", std::to_string(port), "--out",
              saved.string(), "--count", "1"},
             s.config, {std::nullopt, s.tmp / "peer.out", s.tmp / "peer.err"});
  host.wait_line([](const json& j) { return j.value("event", "") == "peer_connected"; }, 20s, "peer_connected");
  json paths = json::array();
  for (const auto& f : files) paths.push_back(f.string());
  const auto start = Clock::now();
  host.write_line(json{{"cmd", "offer"}, {"device_id", s.peer_id}, {"paths", paths}}.dump());
  return finish_run(host, peer, start, files, saved, "tavo-peer receive", "the device");
}

const char* verdict(bool ok) { return ok ? "ok" : "MISSED"; }

constexpr long kMemoryTargetKib = 64 * 1024;

Run median(std::vector<Run> runs) {
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.mb_per_s() < b.mb_per_s(); });
  return runs[runs.size() / 2];
}

std::string rates(const std::vector<Run>& runs) {
  std::string out;
  for (const Run& r : runs) out += (out.empty() ? "" : ", ") + std::to_string(static_cast<long>(r.mb_per_s()));
  return out;
}

bool memory_ok(const Run& r) { return r.host.max_rss_kib < kMemoryTargetKib && r.peer.max_rss_kib < kMemoryTargetKib; }

void print_memory(const Run& r) {
  std::printf("transfer:   peak memory tavo-host %.1f MiB, tavo-peer %.1f MiB (target < 64 MiB) %s; "
              "CPU tavo-host %.2f s, tavo-peer %.2f s\n",
              static_cast<double>(r.host.max_rss_kib) / 1024, static_cast<double>(r.peer.max_rss_kib) / 1024,
              verdict(memory_ok(r)), r.host.cpu_seconds, r.peer.cpu_seconds);
}

void print_run(const char* label, const Run& r, const Run& ceiling, const std::vector<Run>& rounds) {
  const double ratio = r.mb_per_s() / ceiling.mb_per_s();
  std::printf("transfer: %-44s %8.0f MB/s  %.2f of the ceiling (target >= 0.80) %s (rounds: %s)\n", label,
              r.mb_per_s(), ratio, verdict(ratio >= 0.8), rates(rounds).c_str());
  print_memory(r);
}

void print_small(const std::string& label, const Run& r, const Run& large, const std::vector<Run>& rounds) {
  const double ratio = r.mb_per_s() / large.mb_per_s();
  std::printf("transfer: %-44s %8.0f MB/s  %.2f of the large file's rate (target >= 0.50) %s (rounds: %s)\n",
              label.c_str(), r.mb_per_s(), ratio, verdict(ratio >= 0.5), rates(rounds).c_str());
  print_memory(r);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  Setup s;
  s.host_bin = TAVO_HOST_BIN;
  s.peer_bin = TAVO_PEER_BIN;
  std::uint64_t mib = 1024;
  std::size_t small_files = 1000;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--mib") {
      mib = std::stoull(argv[i + 1]);
    } else if (flag == "--rounds") {
      rounds = std::stoi(argv[i + 1]);
    } else if (flag == "--small-files") {
      small_files = std::stoul(argv[i + 1]);
    } else if (flag == "--host-bin") {
      s.host_bin = argv[i + 1];
    } else if (flag == "--peer-bin") {
      s.peer_bin = argv[i + 1];
    } else {
      die("unknown option " + flag);
    }
  }
  if (mib == 0 || small_files == 0 || small_files > 1000 || rounds < 1) {
    die("--mib and --rounds must be > 0, --small-files 1..1000");
  }

  std::string tmpl = (fs::temp_directory_path() / "tavo-bench-transfer-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp failed");
  s.tmp = tmpl;
  g_tmp = s.tmp;
  s.config = s.tmp / "config";
  s.host_dir = s.tmp / "host";
  s.peer_dir = s.tmp / "peer";

  // The device's identity, trusted by the host before it starts (pairing is
  // not what is measured here).
  {
    Child id({s.peer_bin, "--data-dir", s.peer_dir.string(), "id"}, s.config,
             {std::nullopt, std::nullopt, s.tmp / "id.err"});
    id.close_stdin();
    s.peer_id = id.wait_line([](const json& j) { return j.contains("device_id"); }, 20s, "device id")["device_id"];
    id.wait(10s, "tavo-peer id");
  }
  fs::create_directories(s.host_dir);
  std::ofstream(s.host_dir / "trusted.json")
      << tavo::format_trusted_json({tavo::new_trusted_peer(s.peer_id, "Bench", "android")});

  const fs::path big = s.tmp / "big.bin";
  write_file_of(big, mib << 20, 1);
  const fs::path small_dir = s.tmp / "small";
  fs::create_directories(small_dir);
  std::vector<fs::path> small;
  for (std::size_t i = 0; i < small_files; ++i) {
    small.push_back(small_dir / ("f" + std::to_string(i) + ".bin"));
    write_file_of(small.back(), 64 << 10, static_cast<std::uint32_t>(i));
  }
  std::printf("transfer: %llu MiB file and %zu files of 64 KiB in the page cache, over 127.0.0.1, %u CPUs\n",
              static_cast<unsigned long long>(mib), small_files, std::thread::hardware_concurrency());

  // Rounds interleave the three ways, so a busy moment of the machine hits
  // all of them alike; each figure is the round with the median rate.
  std::vector<Run> ceilings, ups, downs, small_ups, small_downs;
  auto ready = [&](const std::vector<fs::path>& files) {
    quiet_disk();
    for (const auto& f : files) warm(f);
  };
  for (int round = 0; round < rounds; ++round) {
    ready({big});
    ceilings.push_back(run_openssl(s, big));
    ready({big});
    ups.push_back(run_device_sends(s, {big}));
    ready({big});
    downs.push_back(run_pc_sends(s, {big}));
    ready(small);
    small_ups.push_back(run_device_sends(s, small));
    ready(small);
    small_downs.push_back(run_pc_sends(s, small));
  }
  const Run ceiling = median(ceilings);
  const Run up = median(ups);
  const Run down = median(downs);
  std::printf("transfer: medians of %d rounds\n", rounds);
  std::printf("transfer: %-44s %8.0f MB/s  (the ceiling: TLS 1.3, one stream, into a file; rounds: %s)\n",
              "(a) openssl s_client -> s_server", ceiling.mb_per_s(), rates(ceilings).c_str());
  std::printf("transfer:   peak memory s_server %.1f MiB, s_client %.1f MiB; CPU s_server %.2f s, s_client %.2f s\n",
              static_cast<double>(ceiling.host.max_rss_kib) / 1024, static_cast<double>(ceiling.peer.max_rss_kib) / 1024,
              ceiling.host.cpu_seconds, ceiling.peer.cpu_seconds);
  print_run("(b) tavo-peer send -> tavo-host --auto-accept", up, ceiling, ups);
  print_run("(c) tavo-host offer -> tavo-peer receive", down, ceiling, downs);
  const std::string small_label = std::to_string(small_files) + " x 64 KiB, ";
  print_small((small_label + "tavo-peer send -> tavo-host").c_str(), median(small_ups), up, small_ups);
  print_small((small_label + "tavo-host offer -> tavo-peer").c_str(), median(small_downs), down, small_downs);

  std::error_code ec;
  fs::remove_all(s.tmp, ec);
  return 0;
}
