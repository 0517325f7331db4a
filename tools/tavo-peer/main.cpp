// tavo-peer: a device (the initiator side) with its own identity in its own
// data directory. Prints JSON lines on stdout; exits 0 on success, non-zero
// with a one-line reason on stderr otherwise.
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_future.hpp>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "device.hpp"
#include "paired_store.hpp"
#include "pairing.hpp"
#include "session.hpp"
#include "tavo/clipboard.hpp"
#include "tavo/data_dir_lock.hpp"
#include "tavo/key_protector.hpp"
#include "tool_lines.hpp"
#include "transfer_desk.hpp"

namespace {

// Ordered, so each line starts with its "event" or "reply" key.
using json = nlohmann::ordered_json;
using namespace tavo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char kUsage[] =
    "usage: tavo-peer --data-dir DIR [--name NAME] [--platform TEXT] [--capabilities LIST] COMMAND ...\n"
    "  id\n"
    "  pair --uri URI | pair --host H --port P --code NNNNNN\n"
    "  connect [--host H] [--port P] [--out DIR]\n"
    "  send [--host H] [--port P] FILE...\n"
    "  receive [--host H] [--port P] --out DIR [--count N]\n"
    "  clip [--host H] [--port P] --text T\n"
    "  unpair [--host H] [--port P]";

// Opening a connection and the hello exchange must each finish within this.
constexpr auto kNetworkDeadline = 10s;
// How long the session gets to end after we closed it or sent "unpair".
constexpr auto kCloseDeadline = 5s;
// Each address of a pairing URI gets this long to answer before the next.
constexpr auto kAddressDeadline = 3s;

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
  // "stop-after" is for tests: it cuts the first data connection (see DeskOptions).
  static const char* const kCommandFlags[] = {"host", "port", "uri", "code", "out", "count", "text", "stop-after"};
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

std::uint64_t now_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// A decimal flag value from `min` to `max`, nullopt when the flag is absent.
Expected<std::optional<std::uint64_t>, std::string> number_flag(const Args& a, const std::string& key,
                                                                std::uint64_t min, std::uint64_t max) {
  auto it = a.flags.find(key);
  if (it == a.flags.end()) return std::optional<std::uint64_t>();
  const std::string& text = it->second;
  std::uint64_t value = 0;
  const bool digits = !text.empty() && text.size() <= 19 &&
                      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) value = std::stoull(text);
  if (!digits || value < min || value > max) return unexpected("bad --" + key + ": " + text);
  return std::optional<std::uint64_t>(value);
}

bool has_capability(const Hello& hello, const std::string& capability) {
  return std::find(hello.capabilities.begin(), hello.capabilities.end(), capability) != hello.capabilities.end();
}

// What the main thread waits for while a control session runs; written on
// the runtime thread.
struct LinkState {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;                  // guarded by mu
  bool unpaired = false;               // guarded by mu; no peer_disconnected then
  bool interrupted = false;            // guarded by mu; SIGINT or SIGTERM
  std::optional<std::string> error;    // guarded by mu
  std::set<std::int64_t> pongs;        // guarded by mu; answers to sync pings
  std::vector<TransferInfo> finished;  // guarded by mu; transfers that reached a final state, in order
};

std::optional<TransferInfo> find_finished(const LinkState& link, const std::string& id) {
  for (const TransferInfo& info : link.finished) {
    if (info.id == id) return info;
  }
  return std::nullopt;
}

class Peer {
 public:
  explicit Peer(Args args) : args_(std::move(args)), paired_file_(args_.data_dir / peer::kPairedFile) {}

  int run() {
    static const std::set<std::string> kCommands = {"id", "pair", "connect", "send", "receive", "clip", "unpair"};
    if (kCommands.count(args_.command) == 0) return fail("unknown command: " + args_.command + "\n" + kUsage);
    // Before anything else touches the data directory: one process makes the
    // identity and rewrites paired.json.
    auto lock = lock_data_dir(args_.data_dir);
    if (!lock) {
      std::fprintf(stderr, "%s\n", lock.error().c_str());
      return 1;
    }
    data_dir_lock_.emplace(std::move(*lock));

    if (args_.command == "id") return cmd_id();
    if (args_.command == "pair") return cmd_pair();
    if (args_.command == "connect") return cmd_connect();
    if (args_.command == "send") return cmd_send();
    if (args_.command == "receive") return cmd_receive();
    if (args_.command == "clip") return cmd_clip();
    if (args_.command == "unpair") return cmd_unpair();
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

  Expected<std::uint16_t, std::string> port_flag() {
    auto port = number_flag(args_, "port", 1, 65535);
    if (!port) return unexpected(port.error());
    if (!*port) return unexpected(std::string("--port is required"));
    return static_cast<std::uint16_t>(**port);
  }

  // Where to reach the PC: --host (127.0.0.1) and --port, which defaults to
  // the last port stored in paired.json.
  Expected<void, std::string> resolve_target() {
    auto pcs = peer::load_paired(paired_file_);
    if (!pcs) return unexpected(pcs.error());
    paired_ = std::move(*pcs);
    host_ = args_.flags.count("host") ? args_.flags["host"] : "127.0.0.1";
    if (args_.flags.count("port")) {
      auto port = port_flag();
      if (!port) return unexpected(port.error());
      port_ = *port;
    } else if (auto stored = peer::default_port(paired_, host_)) {
      port_ = *stored;
    } else {
      return unexpected(std::string("--port is required: no PC is stored in paired.json"));
    }
    return {};
  }

  // TCP and TLS to host:port within `deadline`; the PC is not checked yet.
  Expected<std::shared_ptr<device::PcConnection>, std::string> open_connection(const std::string& host,
                                                                               std::uint16_t port,
                                                                               std::chrono::milliseconds deadline) {
    auto ctx = device::client_context(identity_);
    if (!ctx) return unexpected("TLS setup failed: " + ctx.error());
    Runtime& runtime = runtime_ ? *runtime_ : runtime_.emplace();
    auto conn = std::make_shared<device::PcConnection>(runtime.io().get_executor(), *ctx);
    auto opened = runtime.run(conn->open(host, port), conn, deadline);
    if (!opened) return unexpected(opened.error());
    return conn;
  }

  // The identity, the PC to reach and its session, announced on stdout as
  // peer_connected: how send and receive begin.
  Expected<Hello, std::string> open_announced_session() {
    if (auto ok = load_identity(); !ok) return unexpected(ok.error());
    if (auto ok = resolve_target(); !ok) return unexpected(ok.error());
    auto hello = open_session();
    if (hello) out_.line(json{{"event", "peer_connected"}, {"hello", tools::wire_body(*hello)}});
    return hello;
  }

  // TLS, the PC's certificate against paired.json, then the hello exchange.
  Expected<Hello, std::string> open_session() {
    auto conn = open_connection(host_, port_, kNetworkDeadline);
    if (!conn) return unexpected(conn.error());
    conn_ = std::move(*conn);
    if (auto refused = peer::check_pc(paired_, host_, port_, conn_->pc_id())) return unexpected(*refused);
    const Hello mine = device::device_hello(identity_, args_.name, args_.platform, args_.capabilities);
    auto hello = runtime_->run(device::exchange_hello(*conn_, mine), conn_, kNetworkDeadline);
    if (!hello) return unexpected(hello.error());
    if (hello->device_id != conn_->pc_id()) {
      return unexpected(std::string("the PC's hello does not match its certificate"));
    }
    if (peer::note_reached(paired_, hello->device_id, hello->name, host_, port_)) {
      // Only a convenience for the next --port default: not worth failing for.
      std::lock_guard lock(paired_mu_);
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

  // Adds the PC, or replaces what was stored for its id.
  Expected<void, std::string> remember_pc(const device::PairedPc& pc, const std::string& host, std::uint16_t port) {
    std::lock_guard lock(paired_mu_);
    auto pcs = peer::load_paired(paired_file_);
    if (!pcs) return unexpected(pcs.error());
    peer::forget(*pcs, pc.id);
    pcs->push_back(peer::PairedPc{pc.id, pc.name, host, port});
    return peer::save_paired(paired_file_, *pcs);
  }

  int cmd_pair();
  int cmd_unpair();
  int cmd_clip();
  int cmd_send();
  int cmd_receive();
  int cmd_connect();

  // ---- the control session, for clip, send, receive and connect

  // Starts the session on the open control connection. With `desk`, offers
  // and answers go to a TransferDesk; every other message but the answers to
  // sync pings goes to `on_other`. `ring` wakes a command loop waiting on a
  // pipe when the session ends or a signal arrives.
  void start_link(const Hello& pc_hello, std::optional<peer::DeskOptions> desk, std::function<void(Envelope)> on_other,
                  std::function<void()> ring = {}) {
    link_ = std::make_shared<LinkState>();
    auto link = link_;
    const std::string pc_id = pc_hello.device_id;
    if (desk) {
      device::PcAddress pc{*device::client_context(identity_), host_, port_, pc_id};
      desk_ = peer::TransferDesk::create(
          runtime_->io().get_executor(), std::move(pc), pc_hello, std::move(*desk),
          [this](const nlohmann::ordered_json& j) { out_.line(j); },
          [link](const TransferInfo& info) {
            {
              std::lock_guard lock(link->mu);
              link->finished.push_back(info);
            }
            link->cv.notify_all();
          });
    }
    std::weak_ptr<peer::TransferDesk> weak_desk = desk_;
    auto on_message = [link, weak_desk, on_other](Envelope envelope) {
      if (const auto* pong = std::get_if<Pong>(&envelope.message); pong != nullptr && pong->seq < 0) {
        {
          std::lock_guard lock(link->mu);
          link->pongs.insert(pong->seq);
        }
        link->cv.notify_all();
        return;
      }
      if (auto d = weak_desk.lock(); d && d->on_message(envelope.message)) return;
      if (on_other) on_other(std::move(envelope));
    };
    auto on_end = [this, link, weak_desk, ring, pc_id](device::SessionEnd end) {
      const bool failed = end.reason == device::SessionEnd::Reason::Failed;
      // Transfers fail first, so whoever wakes on `ended` finds them final.
      if (auto d = weak_desk.lock()) {
        d->session_ended(failed ? "the connection to the PC failed: " + end.detail
                                : std::string("the connection to the PC ended"));
      }
      bool quiet = false;
      {
        std::lock_guard lock(link->mu);
        link->ended = true;
        quiet = link->unpaired;
        if (failed && !link->unpaired && !link->error) link->error = end.detail;
      }
      if (!quiet) out_.line(json{{"event", "peer_disconnected"}, {"device_id", pc_id}});
      link->cv.notify_all();
      if (ring) ring();
    };
    session_ = device::Session::start(conn_, on_message, on_end);
    if (desk_) desk_->attach(session_);

    signals_.emplace(runtime_->io(), SIGTERM, SIGINT);
    signals_->async_wait([link, ring](std::error_code ec, int) {
      if (ec) return;
      {
        std::lock_guard lock(link->mu);
        link->interrupted = true;
      }
      link->cv.notify_all();
      if (ring) ring();
    });
  }

  // Pings the PC and waits for its pong: everything queued before has then
  // been read and handled by the PC.
  bool sync_with_pc(std::chrono::milliseconds deadline) {
    const std::int64_t seq = -(++sync_count_);
    if (!session_->send(Ping{{seq}})) return false;
    std::unique_lock lock(link_->mu);
    link_->cv.wait_for(lock, deadline, [&] { return link_->pongs.count(seq) != 0 || link_->ended; });
    return link_->pongs.count(seq) != 0;
  }

  // Closes the session (a no-op once it ended), waits for its end and stops
  // the runtime. `let_unpair_finish`: an unpair in flight is written first.
  void end_link(bool let_unpair_finish = false) {
    if (!let_unpair_finish) session_->close();
    {
      std::unique_lock lock(link_->mu);
      if (!link_->cv.wait_for(lock, kCloseDeadline, [&] { return link_->ended; })) {
        lock.unlock();
        session_->close();
        lock.lock();
        link_->cv.wait_for(lock, kCloseDeadline, [&] { return link_->ended; });
      }
    }
    signals_->cancel();
    runtime_->stop();
  }

  Args args_;
  std::optional<DataDirLock> data_dir_lock_;  // held from the start of run() to the end of the process
  const fs::path paired_file_;
  Output out_;
  DeviceIdentity identity_;
  std::vector<peer::PairedPc> paired_;
  std::mutex paired_mu_;  // paired.json is rewritten from the runtime thread and from the command loop
  std::string host_;
  std::uint16_t port_ = 0;
  std::int64_t sync_count_ = 0;
  // Declared before what runs on it, so all of that goes first.
  std::optional<Runtime> runtime_;
  std::shared_ptr<device::PcConnection> conn_;
  std::shared_ptr<LinkState> link_;
  std::shared_ptr<device::Session> session_;
  std::shared_ptr<peer::TransferDesk> desk_;
  std::optional<asio::signal_set> signals_;
};

int Peer::cmd_pair() {
  if (auto ok = load_identity(); !ok) return fail(ok.error());
  if (auto pcs = peer::load_paired(paired_file_); !pcs) return fail(pcs.error());
  const Hello mine = device::device_hello(identity_, args_.name, args_.platform, args_.capabilities);

  if (args_.flags.count("uri") != 0) {
    auto uri = device::parse_pairing_uri(args_.flags["uri"]);
    if (!uri) return fail("not a pairing URI: " + args_.flags["uri"]);
    std::uint16_t port = uri->port;
    if (args_.flags.count("port") != 0) {
      auto p = port_flag();
      if (!p) return fail(p.error());
      port = *p;
    }
    // The PC's addresses in order, then this machine: only IPv4 addresses
    // are tried, so nothing read from a QR code goes to a name lookup.
    std::vector<std::string> hosts;
    if (args_.flags.count("host") != 0) hosts.push_back(args_.flags["host"]);
    for (const std::string& h : uri->hosts) {
      std::error_code ec;
      asio::ip::make_address_v4(h, ec);
      if (!ec) hosts.push_back(h);
    }
    hosts.push_back("127.0.0.1");
    std::string errors;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      if (std::find(hosts.begin(), hosts.begin() + static_cast<std::ptrdiff_t>(i), hosts[i]) !=
          hosts.begin() + static_cast<std::ptrdiff_t>(i)) {
        continue;
      }
      auto conn = open_connection(hosts[i], port, kAddressDeadline);
      if (!conn) {
        errors += (errors.empty() ? "" : "; ") + conn.error();
        continue;
      }
      if ((*conn)->pc_id() != uri->pc_id) {
        (*conn)->close();
        errors += (errors.empty() ? "" : "; ") + hosts[i] + ":" + std::to_string(port) +
                  " is not the PC of the pairing code";
        continue;
      }
      conn_ = std::move(*conn);
      host_ = hosts[i];
      break;
    }
    if (!conn_) return fail("can't reach the PC: " + errors);
    port_ = port;
    auto paired = runtime_->run(device::pair_by_proof(*conn_, mine, *uri), conn_, kNetworkDeadline);
    conn_->close();
    if (!paired) return fail(paired.error());
    if (auto saved = remember_pc(*paired, host_, port_); !saved) return fail(saved.error());
    out_.line(json{{"event", "paired"}, {"pc", {{"id", paired->id}, {"name", paired->name}}}});
    return 0;
  }

  if (args_.flags.count("code") == 0) return fail("pair needs --uri URI, or --host H --port P --code NNNNNN");
  const std::string code = args_.flags["code"];
  if (code.size() != 6 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return fail("the code must be six digits");
  }
  host_ = args_.flags.count("host") ? args_.flags["host"] : "127.0.0.1";
  auto port = port_flag();
  if (!port) return fail(port.error());
  port_ = *port;
  auto conn = open_connection(host_, port_, kNetworkDeadline);
  if (!conn) return fail(conn.error());
  conn_ = std::move(*conn);
  auto paired = runtime_->run(device::pair_by_code(*conn_, mine, code), conn_, kNetworkDeadline);
  conn_->close();
  if (!paired) return fail(paired.error());
  if (auto saved = remember_pc(*paired, host_, port_); !saved) return fail(saved.error());
  out_.line(json{{"event", "paired"}, {"pc", {{"id", paired->id}, {"name", paired->name}}}});
  return 0;
}

int Peer::cmd_unpair() {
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

int Peer::cmd_clip() {
  if (args_.flags.count("text") == 0) return fail("clip needs --text T");
  if (auto ok = load_identity(); !ok) return fail(ok.error());
  // Origin is this device; its sequence numbers start at the clock, so a
  // later run is always newer to the PC than an earlier one.
  ClipboardSync clipboard(identity_.device_id, now_ms());
  auto body = clipboard.build_text(args_.flags["text"]);
  if (!body) return fail("nothing to send: the text is empty, too long or not UTF-8");
  if (auto ok = resolve_target(); !ok) return fail(ok.error());
  auto hello = open_session();
  if (!hello) return fail(hello.error());
  if (!has_capability(*hello, "clipboard.text")) return fail("the PC does not take clipboard text");
  start_link(*hello, std::nullopt, nullptr);
  session_->send(*body);
  const bool confirmed = sync_with_pc(kNetworkDeadline);
  std::optional<std::string> error;
  {
    std::lock_guard lock(link_->mu);
    error = link_->error;
  }
  end_link();
  if (!confirmed) return fail("the PC did not answer: " + error.value_or("the connection ended"));
  return 0;
}

std::string failure_text(const TransferInfo& info) {
  switch (info.state) {
    case TransferState::Failed: return info.reason;
    case TransferState::Declined: return "the PC declined the files";
    case TransferState::Cancelled: return "the transfer was cancelled";
    default: return "the transfer ended in state " + std::string(state_name(info.state));
  }
}

int Peer::cmd_send() {
  if (args_.positionals.empty()) return fail("send needs at least one file");
  auto stop_after = number_flag(args_, "stop-after", 0, std::numeric_limits<std::int64_t>::max());
  if (!stop_after) return fail(stop_after.error());
  auto hello = open_announced_session();
  if (!hello) return fail(hello.error());

  peer::DeskOptions options;
  options.save_dir = args_.data_dir / "received";
  options.stop_after = *stop_after;
  start_link(*hello, options, nullptr);
  const std::vector<fs::path> paths(args_.positionals.begin(), args_.positionals.end());
  auto id = desk_->offer(paths);
  if (!id) {
    end_link();
    return fail(id.error().text());
  }

  std::optional<TransferInfo> result;
  std::optional<std::string> error;
  bool interrupted = false;
  {
    std::unique_lock lock(link_->mu);
    link_->cv.wait(lock, [&] { return find_finished(*link_, *id) || link_->ended || link_->interrupted; });
    result = find_finished(*link_, *id);
    interrupted = link_->interrupted;
    error = link_->error;
  }
  if (!result && interrupted) {
    desk_->cancel(*id);
    std::lock_guard lock(link_->mu);
    result = find_finished(*link_, *id);
  }
  // The PC reads a cancel (or anything else queued) before the session closes.
  sync_with_pc(kCloseDeadline);
  end_link();
  if (!result) return fail(error.value_or("the PC closed the connection"));
  if (result->state != TransferState::Completed) return fail(failure_text(*result));
  return 0;
}

int Peer::cmd_receive() {
  if (args_.flags.count("out") == 0 || args_.flags["out"].empty()) return fail("receive needs --out DIR");
  auto count = number_flag(args_, "count", 1, 1'000'000);
  if (!count) return fail(count.error());
  auto stop_after = number_flag(args_, "stop-after", 0, std::numeric_limits<std::int64_t>::max());
  if (!stop_after) return fail(stop_after.error());
  auto hello = open_announced_session();
  if (!hello) return fail(hello.error());

  peer::DeskOptions options;
  options.save_dir = args_.flags["out"];
  options.auto_accept = true;
  options.stop_after = *stop_after;
  start_link(*hello, options, nullptr);

  auto completed = [&] {
    return static_cast<std::uint64_t>(std::count_if(link_->finished.begin(), link_->finished.end(), [](const auto& i) {
      return i.direction == Direction::Incoming && i.state == TransferState::Completed;
    }));
  };
  bool ended = false;
  bool reached = false;
  std::uint64_t done = 0;
  std::optional<std::string> error;
  {
    std::unique_lock lock(link_->mu);
    link_->cv.wait(lock, [&] { return (*count && completed() >= **count) || link_->ended || link_->interrupted; });
    done = completed();
    reached = *count && done >= **count;
    ended = link_->ended;
    error = link_->error;
  }
  // The PC has read every file_complete before the session closes.
  if (!ended) sync_with_pc(kCloseDeadline);
  end_link();
  if (reached || (!*count && !error)) return 0;
  if (error) return fail(*error);
  return fail("stopped after " + std::to_string(done) + " of " + std::to_string(**count) + " transfers");
}

int Peer::cmd_connect() {
  if (auto ok = load_identity(); !ok) return fail(ok.error());
  if (auto ok = resolve_target(); !ok) return fail(ok.error());
  auto stop_after = number_flag(args_, "stop-after", 0, std::numeric_limits<std::int64_t>::max());
  if (!stop_after) return fail(stop_after.error());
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
  const Hello pc_hello = *hello;
  const std::string pc_id = pc_hello.device_id;
  out_.line(json{{"event", "peer_connected"}, {"hello", tools::wire_body(pc_hello)}});

  // Received items are printed, not applied; this one builds what is sent.
  ClipboardSync clipboard(identity_.device_id, now_ms());
  peer::DeskOptions options;
  options.save_dir = args_.flags.count("out") ? fs::path(args_.flags["out"]) : args_.data_dir / "received";
  options.stop_after = *stop_after;

  auto on_other = [this, pc_id, ring](Envelope envelope) {
    if (std::holds_alternative<Unpair>(envelope.message)) {
      {
        std::lock_guard lock(link_->mu);
        link_->unpaired = true;
      }
      out_.line(json{{"event", "unpaired"}, {"device_id", pc_id}});
      if (auto forgot = forget_pc(pc_id); !forgot) {
        std::lock_guard lock(link_->mu);
        link_->error = forgot.error();
      }
      ring();
      return;
    }
    out_.line(json{{"event", "message"},
                   {"type", std::string(type_string(envelope.message))},
                   {"body", tools::wire_body(envelope.message)}});
  };
  start_link(pc_hello, options, on_other, ring);

  tools::read_commands(wake[0], [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) return;
    const json command = json::parse(line, nullptr, /*allow_exceptions=*/false);
    auto error = [&](const std::string& message) { out_.line(json{{"reply", "error"}, {"message", message}}); };
    if (command.is_discarded()) return error("malformed command: not JSON");
    if (!command.is_object()) return error("malformed command: not a JSON object");
    auto cmd = command.find("cmd");
    if (cmd == command.end() || !cmd->is_string()) return error("malformed command: \"cmd\" must be a string");
    const std::string name = cmd->get<std::string>();
    auto string_field = [&](const char* key) -> std::optional<std::string> {
      auto it = command.find(key);
      if (it == command.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    if (name == "unpair") {
      {
        std::lock_guard lock(link_->mu);
        link_->unpaired = true;
      }
      session_->send_then_close(Unpair{});
      if (auto forgot = forget_pc(pc_id); !forgot) {
        std::lock_guard lock(link_->mu);
        link_->error = forgot.error();
      }
      out_.line(json{{"reply", "unpair"}});
      return;
    }
    if (name == "ping") {
      auto seq = command.find("seq");
      if (seq == command.end() || !seq->is_number_integer() || seq->get<std::int64_t>() < 0) {
        return error("malformed command: \"seq\" must be an integer of 0 or more");
      }
      session_->send(Ping{{seq->get<std::int64_t>()}});
      out_.line(json{{"reply", "ping"}});
      return;
    }
    if (name == "clipboard_text") {
      const auto text = string_field("text");
      if (!text) return error("malformed command: \"text\" must be a string");
      bool sent = false;
      if (has_capability(pc_hello, "clipboard.text")) {
        if (auto body = clipboard.build_text(*text)) sent = session_->send(*body);
      }
      out_.line(json{{"reply", "clipboard_text"}, {"sent", sent}});
      return;
    }
    if (name == "offer") {
      auto paths = command.find("paths");
      if (paths == command.end() || !paths->is_array() ||
          !std::all_of(paths->begin(), paths->end(), [](const json& p) { return p.is_string(); })) {
        return error("malformed command: \"paths\" must be a list of strings");
      }
      // The device talks to one PC; naming another one reaches nobody.
      if (auto device_id = command.find("device_id"); device_id != command.end() && *device_id != pc_id) {
        out_.line(json{{"reply", "offer"}, {"error", SendError::not_reachable().text()}});
        return;
      }
      std::vector<fs::path> files;
      for (const auto& p : *paths) files.emplace_back(p.get<std::string>());
      auto offered = desk_->offer(std::move(files));
      if (!offered) {
        out_.line(json{{"reply", "offer"}, {"error", offered.error().text()}});
      } else {
        out_.line(json{{"reply", "offer"}, {"transfer_id", *offered}});
      }
      return;
    }
    if (name == "accept" || name == "decline" || name == "cancel") {
      const auto id = string_field("transfer_id");
      if (!id) return error("malformed command: \"transfer_id\" must be a string");
      if (name == "accept") {
        desk_->accept(*id);
      } else if (name == "decline") {
        desk_->decline(*id);
      } else {
        desk_->cancel(*id);
      }
      out_.line(json{{"reply", name}});
      return;
    }
    for (const char* pc_only : {"pair", "close_pairing", "trusted", "set_save_dir"}) {
      if (name == pc_only) return error("not supported");
    }
    error("unknown command: " + name);
  });

  // End of stdin, a signal, or the session's own end. An unpair in flight is
  // written before the session closes; otherwise whatever was queued is read
  // by the PC first.
  bool unpairing = false;
  bool ended = false;
  {
    std::lock_guard lock(link_->mu);
    unpairing = link_->unpaired && !link_->ended;
    ended = link_->ended;
  }
  if (!unpairing && !ended) sync_with_pc(kCloseDeadline);
  end_link(unpairing);
  std::optional<std::string> error;
  {
    std::lock_guard lock(link_->mu);
    error = link_->error;
  }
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
