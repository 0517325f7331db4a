// pair --uri URI | pair --host H --port P --code NNNNNN: pairs with a PC and
// stores it in paired.json.
#include <asio/ip/address_v4.hpp>

#include <algorithm>

#include "commands.hpp"
#include "pairing.hpp"

namespace tavo::peer {

namespace {

// The PC's addresses in order, then this machine: only IPv4 addresses are
// tried, so nothing read from a QR code goes to a name lookup. --host, when
// given, comes first.
std::vector<std::string> uri_hosts(const Args& args, const device::PairingUri& uri) {
  std::vector<std::string> hosts;
  auto add = [&hosts](const std::string& h) {
    if (std::find(hosts.begin(), hosts.end(), h) == hosts.end()) hosts.push_back(h);
  };
  if (auto host = args.flag("host")) add(*host);
  for (const std::string& h : uri.hosts) {
    std::error_code ec;
    asio::ip::make_address_v4(h, ec);
    if (!ec) add(h);
  }
  add("127.0.0.1");
  return hosts;
}

// Keeps the paired PC and says so on stdout.
int paired_with(PeerContext& peer, const Expected<device::PairedPc, std::string>& paired) {
  // The event is printed only after the PC has been stored, so a reader of stdout can rely on the
  // entry being saved.
  if (!paired) return fail(paired.error());
  if (auto saved = peer.remember_pc(paired->id, paired->name, peer.host, peer.port); !saved) {
    return fail(saved.error());
  }
  peer.out.line(json{{"event", "paired"}, {"pc", {{"id", paired->id}, {"name", paired->name}}}});
  return 0;
}

// Tries each candidate address until one answers with the PC id from the URI, then runs the proof
// on that connection. A failed address only adds to `errors`, which is shown if no candidate fits.
int pair_by_uri(PeerContext& peer, const std::string& text) {
  auto uri = device::parse_pairing_uri(text);
  if (!uri) return fail("not a pairing URI: " + text);
  std::uint16_t port = uri->port;
  // A given --port replaces the URI's port for every candidate, not just for --host.
  if (peer.args.has("port")) {
    auto given = peer.port_flag();
    if (!given) return fail(given.error());
    port = *given;
  }
  std::string errors;
  auto note = [&errors](const std::string& e) { errors += (errors.empty() ? "" : "; ") + e; };
  for (const std::string& host : uri_hosts(peer.args, *uri)) {
    auto conn = peer.open_connection(host, port, kAddressDeadline);
    if (!conn) {
      note(conn.error());
      continue;
    }
    if ((*conn)->pc_id() != uri->pc_id) {
      (*conn)->close();
      note(host + ":" + std::to_string(port) + " is not the PC of the pairing code");
      continue;
    }
    // Only a matching connection is kept, so `peer.host` is the address that paired_with stores,
    // and an empty `peer.conn` after the loop means none matched.
    peer.conn = std::move(*conn);
    peer.host = host;
    break;
  }
  if (!peer.conn) return fail("can't reach the PC: " + errors);
  peer.port = port;
  auto paired = peer.runtime->run(device::pair_by_proof(*peer.conn, peer.my_hello(), *uri), peer.conn,
                                  kNetworkDeadline);
  peer.conn->close();
  return paired_with(peer, paired);
}

// The code stays text, so "012345" keeps its leading zero. Unlike a URI it carries no PC id to
// compare, so a single address is tried and whoever answers there goes straight to the code
// exchange.
int pair_by_code(PeerContext& peer, const std::string& code) {
  if (code.size() != 6 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return fail("the code must be six digits");
  }
  peer.host = peer.args.flag("host").value_or("127.0.0.1");
  auto port = peer.port_flag();
  if (!port) return fail(port.error());
  peer.port = *port;
  auto conn = peer.open_connection(peer.host, peer.port, kNetworkDeadline);
  if (!conn) return fail(conn.error());
  peer.conn = std::move(*conn);
  auto paired = peer.runtime->run(device::pair_by_code(*peer.conn, peer.my_hello(), code), peer.conn,
                                  kNetworkDeadline);
  peer.conn->close();
  return paired_with(peer, paired);
}

}  // namespace

int run_pair(PeerContext& peer) {
  if (auto ok = peer.load_identity(); !ok) return fail(ok.error());
  // The list is read here only to see that it can be: a damaged paired.json stops the command
  // before the PC is contacted. When both are given, --uri wins over --code.
  if (auto pcs = load_paired(peer.paired_file); !pcs) return fail(pcs.error());
  if (auto uri = peer.args.flag("uri")) return pair_by_uri(peer, *uri);
  auto code = peer.args.flag("code");
  if (!code) return fail("pair needs --uri URI, or --host H --port P --code NNNNNN");
  return pair_by_code(peer, *code);
}

}  // namespace tavo::peer
