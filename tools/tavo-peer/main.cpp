// tavo-peer: a device (the initiator side) with its own identity in its own
// data directory. Prints JSON lines on stdout; exits 0 on success, non-zero
// with a one-line reason on stderr otherwise.
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_future.hpp>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "device.hpp"
#include "paired_store.hpp"
#include "session.hpp"
#include "tavo/key_protector.hpp"

namespace {

// Ordered, so each line starts with its "event" or "reply" key.
using json = nlohmann::ordered_json;
using namespace tavo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char kUsage[] =
    "usage: tavo-peer --data-dir DIR [--name NAME] [--platform TEXT] [--capabilities LIST] COMMAND ...\n"
    "  id | connect [--host H] [--port P] | unpair [--host H] [--port P]\n"
    "  pair, send, receive and clip are not supported yet";

// Opening a connection and the hello exchange must each finish within this.
constexpr auto kNetworkDeadline = 10s;
// How long the session gets to end after we closed it or sent "unpair".
constexpr auto kCloseDeadline = 5s;

struct Args {
  fs::path data_dir;
  std::string name = "Tavo Peer";
  std::string platform = "android";
  std::vector<std::string> capabilities = {"clipboard.text", "clipboard.image", "file.receive"};
  std::string command;
  std::map<std::string, std::string> flags;  // command flags without "--"
  std::vector<std::string> positionals;
};

std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    if (comma > start) items.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return items;
}

Expected<Args, std::string> parse_args(int argc, char** argv) {
  Args a;
  bool have_dir = false;
  static const char* const kCommandFlags[] = {"host", "port", "uri", "code", "out", "count", "text"};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0) {
      if (a.command.empty()) {
        a.command = arg;
      } else {
        a.positionals.push_back(arg);
      }
      continue;
    }
    if (i + 1 >= argc) return unexpected("missing value for " + arg);
    const std::string value = argv[++i];
    const std::string key = arg.substr(2);
    if (key == "data-dir") {
      if (value.empty()) return unexpected(std::string("--data-dir must not be empty"));
      a.data_dir = value;
      have_dir = true;
    } else if (key == "name") {
      a.name = value;
    } else if (key == "platform") {
      a.platform = value;
    } else if (key == "capabilities") {
      a.capabilities = split_list(value);
    } else if (std::find(std::begin(kCommandFlags), std::end(kCommandFlags), key) != std::end(kCommandFlags)) {
      a.flags[key] = value;
    } else {
      return unexpected("unknown option: " + arg);
    }
  }
  if (!have_dir) return unexpected(std::string("--data-dir is required"));
  if (a.command.empty()) return unexpected(std::string("no command given"));
  return a;
}

// stdout lines from the runtime thread and the command loop never interleave.
class Output {
 public:
  void line(const json& j) {
    const std::string text = j.dump(-1, ' ', false, json::error_handler_t::replace);
    std::lock_guard lock(mu_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mu_;
};

int fail(const std::string& reason) {
  std::fprintf(stderr, "tavo-peer: %s\n", reason.c_str());
  return 1;
}

// The device's runtime: one thread is plenty for one PC.
class Runtime {
 public:
  Runtime() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~Runtime() { stop(); }
  void stop() {
    if (!thread_.joinable()) return;
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  asio::io_context& io() { return io_; }

  // Runs `a` on the runtime and waits for it; past `deadline` the connection
  // is closed, which makes any network wait of `a` end with an error.
  template <class T>
  T run(asio::awaitable<T> a, std::shared_ptr<device::PcConnection> conn, std::chrono::milliseconds deadline) {
    auto fut = asio::co_spawn(io_, std::move(a), asio::use_future);
    if (fut.wait_for(deadline) != std::future_status::ready) {
      asio::post(io_, [conn] { conn->close(); });
    }
    return fut.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// Reads command lines until end of stdin or until `wake_fd` becomes readable.
template <class OnLine>
void read_commands(int wake_fd, OnLine on_line) {
  std::string pending;
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      on_line(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) on_line(pending);
}

class Peer {
 public:
  explicit Peer(Args args) : args_(std::move(args)), paired_file_(args_.data_dir / peer::kPairedFile) {}

  int run() {
    if (args_.command == "id") return cmd_id();
    if (args_.command == "connect") return cmd_connect();
    if (args_.command == "unpair") return cmd_unpair();
    for (const char* later : {"pair", "send", "receive", "clip"}) {
      if (args_.command == later) return fail(args_.command + " is not supported yet");
    }
    return fail("unknown command: " + args_.command + "\n" + kUsage);
  }

 private:
  Expected<void, std::string> load_identity() {
    FileKeyProtector protector(default_wrap_key_path());
    auto identity = load_or_create_identity(args_.data_dir, args_.name, protector);
    if (!identity) return unexpected(identity.error().text());
    identity_ = std::move(*identity);
    return {};
  }

  int cmd_id() {
    if (auto ok = load_identity(); !ok) return fail(ok.error());
    out_.line(json{{"device_id", identity_.device_id}});
    return 0;
  }

  // Where to reach the PC: --host (127.0.0.1) and --port, which defaults to
  // the last port stored in paired.json.
  Expected<void, std::string> resolve_target() {
    auto pcs = peer::load_paired(paired_file_);
    if (!pcs) return unexpected(pcs.error());
    paired_ = std::move(*pcs);
    host_ = args_.flags.count("host") ? args_.flags["host"] : "127.0.0.1";
    if (auto it = args_.flags.find("port"); it != args_.flags.end()) {
      char* end = nullptr;
      const unsigned long port = std::strtoul(it->second.c_str(), &end, 10);
      if (it->second.empty() || *end != '\0' || port == 0 || port > 65535) {
        return unexpected("bad --port: " + it->second);
      }
      port_ = static_cast<std::uint16_t>(port);
    } else if (auto stored = peer::default_port(paired_, host_)) {
      port_ = *stored;
    } else {
      return unexpected(std::string("--port is required: no PC is stored in paired.json"));
    }
    return {};
  }

  // TLS, the PC's certificate against paired.json, then the hello exchange.
  Expected<Hello, std::string> open_session() {
    auto ctx = device::client_context(identity_);
    if (!ctx) return unexpected("TLS setup failed: " + ctx.error());
    Runtime& runtime = runtime_.emplace();
    conn_ = std::make_shared<device::PcConnection>(runtime.io().get_executor(), *ctx);
    auto opened = runtime.run(conn_->open(host_, port_), conn_, kNetworkDeadline);
    if (!opened) return unexpected(opened.error());
    if (auto refused = peer::check_pc(paired_, host_, port_, conn_->pc_id())) return unexpected(*refused);
    const Hello mine = device::device_hello(identity_, args_.name, args_.platform, args_.capabilities);
    auto hello = runtime.run(device::exchange_hello(*conn_, mine), conn_, kNetworkDeadline);
    if (!hello) return unexpected(hello.error());
    if (hello->device_id != conn_->pc_id()) {
      return unexpected(std::string("the PC's hello does not match its certificate"));
    }
    if (peer::note_reached(paired_, hello->device_id, hello->name, host_, port_)) {
      // Only a convenience for the next --port default: not worth failing for.
      (void)peer::save_paired(paired_file_, paired_);
    }
    return hello;
  }

  Expected<void, std::string> forget_pc(const std::string& pc_id) {
    std::lock_guard lock(paired_mu_);
    auto pcs = peer::load_paired(paired_file_);
    if (!pcs) return unexpected(pcs.error());
    if (!peer::forget(*pcs, pc_id)) return {};
    return peer::save_paired(paired_file_, *pcs);
  }

  int cmd_unpair() {
    if (auto ok = load_identity(); !ok) return fail(ok.error());
    if (auto ok = resolve_target(); !ok) return fail(ok.error());
    auto hello = open_session();
    if (!hello) return fail(hello.error());
    // The PC forgets us and closes shortly after; waiting for that close
    // makes sure it read the message.
    auto finished = runtime_->run(
        [](device::PcConnection& conn) -> asio::awaitable<Expected<void, std::string>> {
          auto sent = co_await conn.send(Unpair{});
          if (!sent) co_return unexpected("can't send unpair: " + sent.error());
          for (;;) {
            auto received = co_await conn.receive();
            if (!received || !*received) break;
          }
          co_return Expected<void, std::string>();
        }(*conn_),
        conn_, kCloseDeadline);
    if (!finished) return fail(finished.error());
    if (auto forgot = forget_pc(hello->device_id); !forgot) return fail(forgot.error());
    return 0;
  }

  int cmd_connect();

  Args args_;
  const fs::path paired_file_;
  Output out_;
  DeviceIdentity identity_;
  std::vector<peer::PairedPc> paired_;
  std::mutex paired_mu_;  // paired.json is rewritten from the runtime thread and from the command loop
  std::string host_;
  std::uint16_t port_ = 0;
  // Declared before the connection, so the connection goes first.
  std::optional<Runtime> runtime_;
  std::shared_ptr<device::PcConnection> conn_;
};

int Peer::cmd_connect() {
  if (auto ok = load_identity(); !ok) return fail(ok.error());
  if (auto ok = resolve_target(); !ok) return fail(ok.error());
  int wake[2];
  if (::pipe(wake) != 0) return fail("pipe: " + std::string(std::strerror(errno)));
  auto ring = [fd = wake[1]] {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
  };

  auto hello = open_session();
  if (!hello) {
    ::close(wake[0]);
    ::close(wake[1]);
    return fail(hello.error());
  }
  const std::string pc_id = hello->device_id;
  out_.line(json{{"event", "peer_connected"}, {"hello", device::wire_body(*hello)}});

  // How the session ended; written by the runtime thread, read by main.
  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;              // guarded by mu
    bool unpaired = false;           // guarded by mu; no peer_disconnected then
    std::optional<std::string> error;  // guarded by mu
  };
  auto outcome = std::make_shared<Outcome>();

  auto on_message = [this, outcome, pc_id, ring](Envelope envelope) {
    if (std::holds_alternative<Unpair>(envelope.message)) {
      {
        std::lock_guard lock(outcome->mu);
        outcome->unpaired = true;
      }
      out_.line(json{{"event", "unpaired"}, {"device_id", pc_id}});
      if (auto forgot = forget_pc(pc_id); !forgot) {
        std::lock_guard lock(outcome->mu);
        outcome->error = forgot.error();
      }
      ring();
      return;
    }
    out_.line(json{{"event", "message"},
                   {"type", std::string(type_string(envelope.message))},
                   {"body", device::wire_body(envelope.message)}});
  };
  auto on_end = [this, outcome, pc_id, ring](device::SessionEnd end) {
    bool quiet = false;
    {
      std::lock_guard lock(outcome->mu);
      outcome->ended = true;
      quiet = outcome->unpaired;
      if (end.reason == device::SessionEnd::Reason::Failed && !outcome->unpaired && !outcome->error) {
        outcome->error = end.detail;
      }
    }
    if (!quiet) out_.line(json{{"event", "peer_disconnected"}, {"device_id", pc_id}});
    outcome->cv.notify_all();
    ring();
  };
  std::shared_ptr<device::Session> session = device::Session::start(conn_, on_message, on_end);

  asio::signal_set signals(runtime_->io(), SIGTERM, SIGINT);
  signals.async_wait([ring](std::error_code ec, int) {
    if (!ec) ring();
  });

  read_commands(wake[0], [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) return;
    const json command = json::parse(line, nullptr, /*allow_exceptions=*/false);
    auto error = [&](const std::string& message) { out_.line(json{{"reply", "error"}, {"message", message}}); };
    if (command.is_discarded()) return error("malformed command: not JSON");
    if (!command.is_object()) return error("malformed command: not a JSON object");
    auto cmd = command.find("cmd");
    if (cmd == command.end() || !cmd->is_string()) return error("malformed command: \"cmd\" must be a string");
    const std::string name = cmd->get<std::string>();
    if (name == "unpair") {
      {
        std::lock_guard lock(outcome->mu);
        outcome->unpaired = true;
      }
      session->send_then_close(Unpair{});
      if (auto forgot = forget_pc(pc_id); !forgot) {
        std::lock_guard lock(outcome->mu);
        outcome->error = forgot.error();
      }
      out_.line(json{{"reply", "unpair"}});
      return;
    }
    if (name == "ping") {
      auto seq = command.find("seq");
      if (seq == command.end() || !seq->is_number_integer()) return error("malformed command: \"seq\" must be an integer");
      session->send(Ping{{seq->get<std::int64_t>()}});
      out_.line(json{{"reply", "ping"}});
      return;
    }
    for (const char* host_shaped : {"clipboard_text", "offer", "accept", "decline", "cancel", "pair",
                                    "close_pairing", "trusted", "set_save_dir"}) {
      if (name == host_shaped) return error("not supported");
    }
    error("unknown command: " + name);
  });

  // End of stdin, a signal, or the session's own end: close (a no-op when it
  // has ended) and give an unpair in flight the time to be written.
  bool unpairing = false;
  {
    std::lock_guard lock(outcome->mu);
    unpairing = outcome->unpaired && !outcome->ended;
  }
  if (!unpairing) session->close();
  std::optional<std::string> error;
  {
    std::unique_lock lock(outcome->mu);
    if (!outcome->cv.wait_for(lock, kCloseDeadline, [&] { return outcome->ended; })) {
      lock.unlock();
      session->close();
      lock.lock();
      outcome->cv.wait_for(lock, kCloseDeadline, [&] { return outcome->ended; });
    }
    error = outcome->error;
  }
  signals.cancel();
  runtime_->stop();
  session.reset();
  ::close(wake[0]);
  ::close(wake[1]);
  if (error) return fail(*error);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    std::printf("%s\n", kUsage);
    return 0;
  }
  auto args = parse_args(argc, argv);
  if (!args) {
    std::fprintf(stderr, "tavo-peer: %s\n%s\n", args.error().c_str(), kUsage);
    return 2;
  }
  Peer peer(std::move(*args));
  return peer.run();
}
