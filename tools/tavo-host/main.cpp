// tavo-host: the core Server run headless as the PC side, driven by JSON
// lines: events and command replies on stdout, commands on stdin.
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/strand.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_lines.hpp"
#include "output.hpp"
#include "tavo/clipboard.hpp"
#include "tavo/data_dir_lock.hpp"
#include "tavo/process_limits.hpp"
#include "tavo/events.hpp"
#include "tavo/key_protector.hpp"
#include "tavo/local_addresses.hpp"
#include "tavo/pairing.hpp"
#include "tavo/server.hpp"
#include "tavo/trust_store.hpp"
#include "tool_lines.hpp"

namespace {

using namespace tavo;
using json = tools::Json;
namespace fs = std::filesystem;

// Written by hand and not read by parse_args, so an option added there has to be added here as
// well. Both start_tool and the error path for bad arguments receive it.
constexpr const char kUsage[] =
    "usage: tavo-host --data-dir DIR [--name NAME] [--port N] [--save-dir DIR] [--auto-accept]\n"
    "                 [--handshake-timeout-ms N] [--ping-interval-ms N] [--idle-timeout-ms N]\n"
    "                 [--resume-window-ms N] [--confirm-timeout-ms N] [--data-idle-timeout-ms N]";

// Filled by parse_args. Only data_dir has to be given; an unset save_dir becomes "received" inside
// data_dir when main creates the server, and the timings inside `server` keep their own defaults
// unless a flag overwrites them.
struct HostOptions {
  fs::path data_dir;
  std::string name = "Tavo Host";
  std::uint16_t port = 0;
  std::optional<fs::path> save_dir;
  bool auto_accept = false;
  ServerOptions server;
};

// Stops at the first bad argument and returns its message, which main hands to usage_error. A
// repeated option overwrites the earlier value, so the last one wins.
Expected<HostOptions, std::string> parse_args(int argc, char** argv) {
  HostOptions o;
  bool have_dir = false;
  // A timing of 0 would make a busy loop of a ticker; a day is plenty.
  constexpr std::uint64_t kMaxMs = 24ull * 3600 * 1000;
  // Each flag points straight at the field it sets inside `o`, so the table is valid only while
  // this local `o` is. A new timing option needs a row here and nothing more in the loop.
  const std::vector<std::pair<std::string_view, std::chrono::milliseconds*>> timings = {
      {"--handshake-timeout-ms", &o.server.handshake_timeout}, {"--ping-interval-ms", &o.server.ping_interval},
      {"--idle-timeout-ms", &o.server.idle_timeout},           {"--resume-window-ms", &o.server.resume_window},
      {"--confirm-timeout-ms", &o.server.confirm_timeout}, {"--data-idle-timeout-ms", &o.server.data_idle_timeout}};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--auto-accept") {
      o.auto_accept = true;
      continue;
    }
    // Every option except --auto-accept takes a value, so a last argument with nothing after it
    // ends here whether or not its name is known; that is why the message covers both cases.
    if (i + 1 >= argc) return unexpected("unknown option or missing value: " + std::string(arg));
    // The next argument is taken as the value whatever it looks like: "--name --auto-accept" sets
    // the name to "--auto-accept" and leaves auto_accept false.
    const std::string value = argv[++i];
    if (arg == "--data-dir") {
      if (value.empty()) return unexpected(std::string("--data-dir must not be empty"));
      o.data_dir = value;
      have_dir = true;
    } else if (arg == "--name") {
      o.name = value;
    } else if (arg == "--port") {
      // The limit of 65535 passed here is what lets the cast below narrow to 16 bits without
      // losing anything.
      auto port = tools::parse_decimal(value, 65535);
      if (!port) return unexpected("bad --port: " + value);
      o.port = static_cast<std::uint16_t>(*port);
    } else if (arg == "--save-dir") {
      if (value.empty()) return unexpected(std::string("--save-dir must not be empty"));
      o.save_dir = value;
    } else {
      bool known = false;
      for (const auto& [flag, field] : timings) {
        if (arg != flag) continue;
        auto ms = tools::parse_decimal(value, kMaxMs);
        // Zero parses as a number, so it has to be refused separately from text that doesn't
        // parse.
        if (!ms || *ms == 0) return unexpected("bad " + std::string(flag) + ": " + value);
        *field = std::chrono::milliseconds(*ms);
        known = true;
      }
      if (!known) return unexpected("unknown option: " + std::string(arg));
    }
  }
  if (!have_dir) return unexpected(std::string("--data-dir is required"));
  return o;
}

// The event's line, and with TAVO_DEBUG_LOG set (`trace`) its trace form on
// stderr.
void print_event(tools::Output& out, const json& j, bool trace) {
  out.line(j);
  if (!trace) return;
  json traced = j;
  // Clipboard items can be passwords: the trace keeps their size only.
  if (traced.contains("body") && traced["body"].contains("content") && traced["body"]["content"].is_string()) {
    // Changes only the copy made for stderr; the controller has already received the full text on
    // stdout. Content "abcde" is traced as "5 characters", and events without a body pass through
    // unchanged.
    traced["body"]["content"] =
        std::to_string(traced["body"]["content"].get_ref<const std::string&>().size()) + " characters";
  }
  out.error_line("EVENT " + tools::Output::dump(traced));
}

using tools::transfer_json;

// The JSON line for an event; nullopt for Listening, which main prints
// itself, and for Problem, which goes to stderr.
std::optional<json> event_json(const Event& e) {
  // The lambda spells out its return type because some branches return nullopt and others a json
  // object, which could not be deduced as one type.
  return std::visit(
      [](const auto& ev) -> std::optional<json> {
        using E = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<E, event::Listening>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<E, event::PeerConnected>) {
          return json{{"event", "peer_connected"}, {"hello", tools::wire_body(ev.hello)}};
        } else if constexpr (std::is_same_v<E, event::PeerDisconnected>) {
          return json{{"event", "peer_disconnected"}, {"device_id", ev.device_id}};
        } else if constexpr (std::is_same_v<E, event::Paired>) {
          return json{{"event", "paired"}, {"hello", tools::wire_body(ev.hello)}};
        } else if constexpr (std::is_same_v<E, event::Unpaired>) {
          return json{{"event", "unpaired"}, {"device_id", ev.device_id}};
        } else if constexpr (std::is_same_v<E, event::Clipboard>) {
          return json{{"event", "clipboard"}, {"from", ev.from}, {"body", tools::wire_body(ev.body)}};
        } else if constexpr (std::is_same_v<E, event::Problem>) {
          return std::nullopt;  // for the user, not the controller: main prints it on stderr
        } else {
          // Makes this last branch accept Transfer alone: a new event type added to the variant
          // fails to compile here until it gets a branch of its own.
          static_assert(std::is_same_v<E, event::Transfer>);
          return json{{"event", "transfer"}, {"info", transfer_json(ev.info)}};
        }
      },
      e);
}

// What the commands act on; all of it lives until the process ends.
struct Host {
  Server& server;
  TrustStore& trust;
  // The one ClipboardSync of this PC: what clipboard_text builds.
  ClipboardSync& clipboard;
};

// The longest pairing session a command may ask for: a day.
constexpr std::uint64_t kMaxPairingTtlMs = 24ull * 3600 * 1000;

// Turns one command into exactly one reply. Malformed fields and unknown names also come back as
// replies, so the caller prints whatever is returned without telling success from failure.
json handle_command(const tools::Command& command, Host& host) {
  Server& server = host.server;
  const std::string& cmd = command.name;
  if (cmd == "unpair") {
    const auto id = tools::string_field(command, "device_id");
    // The error held by string_field is already a complete JSON reply, so it is returned as it is.
    if (!id) return id.error();
    server.unpair(*id);
    return json{{"reply", "unpair"}};
  }
  if (cmd == "trusted") {
    json peers = json::array();
    for (const TrustedPeer& p : host.trust.list()) {
      peers.push_back(json{{"id", p.id}, {"name", p.name}, {"platform", p.platform}, {"paired_at", p.paired_at}});
    }
    return json{{"reply", "trusted"}, {"peers", std::move(peers)}};
  }
  if (cmd == "set_save_dir") {
    const auto path = tools::string_field(command, "path");
    if (!path || path->empty()) {
      return tools::error_reply("malformed command: \"path\" must be a non-empty string");
    }
    server.set_save_dir(fs::path(*path));
    return json{{"reply", "set_save_dir"}};
  }
  if (cmd == "pair") {
    std::uint64_t ttl_ms = std::chrono::milliseconds(PAIRING_TTL).count();
    if (auto it = command.body.find("ttl_ms"); it != command.body.end()) {
      // The type test must come first: it turns away negative numbers, fractions and strings
      // before get reads the value as unsigned. So -5, 1.5 and 0 are all refused, while 86400000
      // is the largest value accepted.
      if (!it->is_number_unsigned() || it->get<std::uint64_t>() == 0 || it->get<std::uint64_t>() > kMaxPairingTtlMs) {
        return tools::error_reply("malformed command: \"ttl_ms\" must be a number of milliseconds from 1 to 86400000");
      }
      ttl_ms = it->get<std::uint64_t>();
    }
    const auto session = server.open_pairing_session(std::chrono::milliseconds(ttl_ms));
    const LocalDevice& local = server.local();
    // The link carries the server's actual port, so this relies on main having started the server
    // before it serves commands.
    const std::string uri =
        pairing_uri(*session, local.device_id, local.name, server.local_port(), local_ipv4_addresses());
    return json{{"reply", "pair"}, {"uri", uri}, {"code", session->code}};
  }
  if (cmd == "close_pairing") {
    server.close_pairing_session();
    return json{{"reply", "close_pairing"}};
  }
  if (cmd == "clipboard_text") {
    const auto text = tools::string_field(command, "text");
    if (!text) return text.error();
    auto body = host.clipboard.build_text(*text);
    // build_text may return nothing, and then nothing is broadcast and "sent" is false. A true
    // "sent" means a body was built and handed to broadcast, not that a device received it.
    if (body) server.broadcast(*body, "clipboard.text", std::nullopt);
    return json{{"reply", "clipboard_text"}, {"sent", body.has_value()}};
  }
  if (cmd == "offer") {
    const auto id = tools::string_field(command, "device_id");
    if (!id) return id.error();
    const auto paths = tools::string_list_field(command, "paths");
    if (!paths) return paths.error();
    return tools::offer_reply(server.offer_files(*id, std::vector<fs::path>(paths->begin(), paths->end())));
  }
  // Tried after the commands above. An empty result means the command is not a transfer answer
  // either, and it falls through to the unknown-command reply.
  auto answered = tools::answer_transfer(command, [&server](tools::TransferAnswer answer, const std::string& id) {
    switch (answer) {
      case tools::TransferAnswer::Accept: server.accept_offer(id); break;
      case tools::TransferAnswer::Decline: server.decline_offer(id); break;
      case tools::TransferAnswer::Cancel: server.cancel_transfer(id); break;
    }
  });
  if (answered) return *answered;
  return tools::error_reply("unknown command: " + cmd);
}

// What this PC says about itself in its hello.
LocalDevice local_device(const DeviceIdentity& identity, const HostOptions& opts) {
  LocalDevice local;
  local.device_id = identity.device_id;
  local.name = opts.name;
  local.platform = "linux";
  local.capabilities = {"clipboard.text", "clipboard.image", "file.receive"};
  return local;
}

// Prints the core's events in order on one strand, woken by each send;
// events sent before this call wait in the channel and go out with the first
// drain. With `auto_accept` every offer is accepted once it has been
// printed, so the Offered line always comes before the Receiving one.
// REQUIRES: everything passed outlives the runtime's threads.
void print_events(asio::io_context& io, EventReceiver& events, tools::Output& out, bool trace, Server& server,
                  bool auto_accept) {
  // Two threads run `io`, so without a strand two drains could overlap and print events out of
  // order.
  auto event_strand = asio::make_strand(io);
  auto drain = [&events, &out, trace, &server, auto_accept] {
    // Empties the channel rather than taking one event per wake-up. If three sends post three
    // drains, the first may print all three events and the others find nothing, which is harmless.
    while (auto e = events.try_receive()) {
      if (auto line = event_json(*e)) print_event(out, *line, trace);
      if (const auto* problem = std::get_if<event::Problem>(&*e)) out.error_line(problem->text);
      const auto* transfer = std::get_if<event::Transfer>(&*e);
      if (auto_accept && transfer != nullptr && transfer->info.direction == Direction::Incoming &&
          transfer->info.state == TransferState::Offered) {
        server.accept_offer(transfer->info.id);
      }
    }
  };
  // The callback is installed before the first drain is posted. The other way round, that drain
  // could find the channel empty and an event sent just before set_notify would sit there until
  // the next one. Posting also keeps printing off the sender's call stack.
  events.set_notify([event_strand, drain] { asio::post(event_strand, drain); });
  asio::post(event_strand, drain);
}

}  // namespace

int main(int argc, char** argv) {
  // A value here is the exit code of a run that is already over.
  if (auto done = tools::start_tool(argc, argv, kUsage)) return *done;
  auto parsed = parse_args(argc, argv);
  if (!parsed) return tools::usage_error("tavo-host", parsed.error(), kUsage);
  const HostOptions& opts = *parsed;
  tools::Output out;
  // Only the variable's presence counts: an empty value or "0" turns tracing on too.
  const bool trace = std::getenv("TAVO_DEBUG_LOG") != nullptr;
  raise_open_file_limit();

  // Before anything else touches the data directory: the identity is made
  // and trusted.json rewritten by one process only.
  auto data_dir_lock = lock_data_dir(opts.data_dir);
  if (!data_dir_lock) {
    std::fprintf(stderr, "%s\n", data_dir_lock.error().c_str());
    return 1;
  }

  FileKeyProtector protector(default_wrap_key_path());
  auto identity = load_or_create_identity(opts.data_dir, opts.name, protector);
  if (!identity) {
    std::fprintf(stderr, "tavo-host: %s\n", identity.error().text().c_str());
    return 1;
  }
  // The server and the "trusted" command share this one store, so the command lists the same peers
  // the server works with.
  std::shared_ptr<TrustStore> trust = load_trust_store(opts.data_dir / "trusted.json");
  const LocalDevice local = local_device(*identity, opts);

  // Declared before the io_context and the signal set because the signal handler keeps a reference
  // to it; locals are destroyed in reverse order, so the pipe goes last.
  const tools::WakePipe wake;
  if (!wake.ok()) {
    std::perror("tavo-host: pipe");
    return 1;
  }

  // The concurrency hint matches the two threads started below; change them together.
  asio::io_context io(2);
  // Keeps run() from returning when no handler is pending, which would end the runtime threads
  // early. The shutdown lambda releases it.
  auto work = asio::make_work_guard(io);
  auto created = Server::create(io.get_executor(), *identity, local, trust,
                                opts.save_dir.value_or(opts.data_dir / "received"), opts.server);
  if (!created) {
    std::fprintf(stderr, "tavo-host: %s\n", created.error().c_str());
    return 1;
  }
  std::shared_ptr<Server> server = created->server;
  EventReceiver events = std::move(created->events);

  // SIGTERM only wakes the command loop; the shutdown happens there.
  asio::signal_set signals(io, SIGTERM, SIGINT);
  // Runs on a runtime thread. The cancel in shutdown completes this wait with an error, and the
  // check keeps that from ringing the pipe.
  signals.async_wait([&wake](std::error_code ec, int) {
    if (!ec) wake.ring();
  });

  std::vector<std::thread> runtime;
  for (int i = 0; i < 2; ++i) runtime.emplace_back([&io] { io.run(); });
  // stop makes run() return without waiting for pending handlers. The joins must follow before
  // main returns, since handlers refer to its locals and destroying a joinable std::thread
  // terminates the process.
  auto shutdown = [&] {
    signals.cancel();
    work.reset();
    io.stop();
    for (auto& t : runtime) t.join();
  };

  // From here on the runtime threads are running, so a failure has to go through shutdown; the
  // earlier failures can simply return.
  auto bound = server->start(opts.port);
  if (!bound) {
    std::fprintf(stderr, "tavo-host: %s\n", bound.error().c_str());
    shutdown();
    return 1;
  }
  // Printed before print_events installs its drain, so this is the first event line on stdout.
  // Events that start has already caused wait in the channel until then.
  print_event(out, json{{"event", "listening"}, {"port", *bound}, {"device_id", local.device_id}, {"name", local.name}},
              trace);

  print_events(io, events, out, trace, *server, opts.auto_accept);

  ClipboardSync clipboard(local.device_id, tools::now_ms());
  Host host{*server, *trust, clipboard};
  // Holds the main thread until the command loop ends, while events keep going out from the
  // runtime threads.
  tools::serve_commands(
      wake.read_fd(), [&host](const tools::Command& command) { return handle_command(command, host); },
      [&out](const json& reply) { out.line(reply); });

  shutdown();
  return 0;
}
