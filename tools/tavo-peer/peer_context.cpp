/*
 * Gives a command its device identity, its target PC and a checked session with that PC.
 * open_announced_session() fixes the order: load_identity() comes first because the TLS context
 * and the hello are built from the identity, then resolve_target() fills paired, host and port,
 * which open_session() reads. The first connection starts the runtime that later ones share.
 * forget_pc() and remember_pc() work on a fresh read of paired.json, not on the copy in paired.
 * Errors travel up as text.
 */
#include "peer_context.hpp"

#include <algorithm>
#include <cstdio>

#include "session.hpp"
#include "tavo/key_protector.hpp"
#include "tool_lines.hpp"

namespace tavo::peer {

int fail(const std::string& reason) {
  std::fprintf(stderr, "tavo-peer: %s\n", reason.c_str());
  return 1;
}

bool has_capability(const Hello& hello, const std::string& capability) {
  return std::find(hello.capabilities.begin(), hello.capabilities.end(), capability) != hello.capabilities.end();
}

Expected<void, std::string> PeerContext::load_identity() {
  FileKeyProtector protector(default_wrap_key_path());
  auto loaded = load_or_create_identity(args.data_dir, args.name, protector);
  if (!loaded) return unexpected(loaded.error().text());
  identity = std::move(*loaded);
  return {};
}

Hello PeerContext::my_hello() const {
  return device::device_hello(identity, args.name, args.platform, args.capabilities);
}

Expected<std::uint16_t, std::string> PeerContext::port_flag() const {
  // The result has two layers: an error for a value outside 1 to 65535, and an empty optional when
  // the flag is absent, hence the double dereference below. The range is what makes the narrowing
  // to 16 bits lossless.
  auto value = number_flag(args, "port", 1, 65535);
  if (!value) return unexpected(value.error());
  if (!*value) return unexpected(std::string("--port is required"));
  return static_cast<std::uint16_t>(**value);
}

Expected<void, std::string> PeerContext::resolve_target() {
  auto pcs = load_paired(paired_file);
  if (!pcs) return unexpected(pcs.error());
  paired = std::move(*pcs);
  host = args.flag("host").value_or("127.0.0.1");
  // A given --port wins over the stored one, and a bad value is an error rather than a reason to
  // fall back to paired.json.
  if (args.has("port")) {
    auto given = port_flag();
    if (!given) return unexpected(given.error());
    port = *given;
  } else if (auto stored = default_port(paired, host)) {
    port = *stored;
  } else {
    return unexpected(std::string("--port is required: no PC is stored in paired.json"));
  }
  return {};
}

Expected<std::shared_ptr<device::PcConnection>, std::string> PeerContext::open_connection(
    const std::string& to_host, std::uint16_t to_port, std::chrono::milliseconds deadline) {
  auto ctx = device::client_context(identity);
  if (!ctx) return unexpected("TLS setup failed: " + ctx.error());
  Runtime& rt = runtime ? *runtime : runtime.emplace();
  auto opening = std::make_shared<device::PcConnection>(rt.io().get_executor(), *ctx);
  auto opened = rt.run(opening->open(to_host, to_port), opening, deadline);
  if (!opened) return unexpected(opened.error());
  return opening;
}

Expected<Hello, std::string> PeerContext::open_session() {
  auto opened = open_connection(host, port, kNetworkDeadline);
  if (!opened) return unexpected(opened.error());
  conn = std::move(*opened);
  // Comes before the hello, so a PC that is refused here never receives this device's hello.
  if (auto refused = check_pc(paired, host, port, conn->pc_id())) return unexpected(*refused);
  // Stays alive for the whole exchange, since run() returns only after the coroutine has ended.
  const Hello mine = my_hello();
  auto hello = runtime->run(device::exchange_hello(*conn, mine), conn, kNetworkDeadline);
  if (!hello) return unexpected(hello.error());
  // The id in the hello is only a claim until it equals the one from the certificate; the lines
  // below pass it to note_reached().
  if (hello->device_id != conn->pc_id()) {
    return unexpected(std::string("the PC's hello does not match its certificate"));
  }
  if (note_reached(paired, hello->device_id, hello->name, host, port)) {
    // Only a convenience for the next --port default: not worth failing for.
    std::lock_guard lock(paired_mu);
    (void)save_paired(paired_file, paired);
  }
  return hello;
}

Expected<Hello, std::string> PeerContext::open_announced_session() {
  if (auto ok = load_identity(); !ok) return unexpected(ok.error());
  if (auto ok = resolve_target(); !ok) return unexpected(ok.error());
  auto hello = open_session();
  if (hello) announce(*hello);
  return hello;
}

void PeerContext::announce(const Hello& pc_hello) {
  out.line(json{{"event", "peer_connected"}, {"hello", tools::wire_body(pc_hello)}});
}

Expected<void, std::string> PeerContext::forget_pc(const std::string& pc_id) {
  // Held from load to save: two threads that each read the old file would otherwise overwrite each
  // other's change.
  std::lock_guard lock(paired_mu);
  auto pcs = load_paired(paired_file);
  if (!pcs) return unexpected(pcs.error());
  // An id that is not stored counts as success, and the file is not rewritten.
  if (!forget(*pcs, pc_id)) return {};
  return save_paired(paired_file, *pcs);
}

Expected<void, std::string> PeerContext::remember_pc(const std::string& pc_id, const std::string& pc_name,
                                                     const std::string& at_host, std::uint16_t at_port) {
  std::lock_guard lock(paired_mu);
  auto pcs = load_paired(paired_file);
  if (!pcs) return unexpected(pcs.error());
  // The result is ignored because a PC that is not stored yet is fine here. Removing before adding
  // keeps one entry per id.
  forget(*pcs, pc_id);
  pcs->push_back(PairedPc{pc_id, pc_name, at_host, at_port});
  return save_paired(paired_file, *pcs);
}

}  // namespace tavo::peer
