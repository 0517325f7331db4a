/*
 * Pairs the device with a PC over a connection that is already open, either with the secret from a
 * pairing URI or with a code. Both ways begin with exchange_hello and end in await_accept, and
 * both of those hold the PC's messages against the id from its certificate. pair_by_proof sends
 * one request computed from the secret. pair_by_code runs a three-step exchange in which each side
 * shows a MAC, the PC first. Replies are read through next_message, which answers pings on the
 * way.
 */
#include "pairing.hpp"

#include <openssl/crypto.h>

#include <charconv>

#include "tavo/pairing.hpp"

namespace tavo::device {
namespace {

// Decodes just %XX; a '+' stays a '+'. "a%20b" gives "a b", while "a%2" is refused because two
// digits do not follow the sign.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    unsigned value = 0;
    auto [p, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
    // from_chars is content with a single digit, as in "%2g"; comparing the end pointer refuses
    // that.
    if (ec != std::errc() || p != text.data() + i + 3) return std::nullopt;
    out.push_back(static_cast<char>(value));
    // Skips the two digits; the loop's own step passes the '%'.
    i += 2;
  }
  return out;
}

// The whole text has to be a number that fits T: an empty text, trailing characters and an
// overflow, such as "65536" for a 16-bit T, all fail.
template <class T>
bool parse_number(std::string_view text, T& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

using Result = Expected<PairedPc, std::string>;

// Waits for the next message that is not a ping (answering those).
asio::awaitable<Expected<Message, std::string>> next_message(PcConnection& conn) {
  for (;;) {
    auto r = co_await conn.receive();
    if (!r) co_return unexpected(r.error());
    if (!*r) co_return unexpected(std::string("the PC closed the connection"));
    if (auto* ping = std::get_if<Ping>(&(*r)->message)) {
      // Named first: g++ 12 mishandles temporaries built inside co_await.
      const Message pong = Pong{{ping->seq}};
      auto sent = co_await conn.send(pong);
      if (!sent) co_return unexpected(sent.error());
      continue;
    }
    co_return std::move((*r)->message);
  }
}

// Called with whatever arrived in place of the expected message, so it has to cope with every
// type; the last line covers those that carry no refusal.
std::string refusal(const Message& m) {
  if (auto* reject = std::get_if<PairReject>(&m)) return "pairing refused: " + reject->reason;
  if (auto* error = std::get_if<ErrorBody>(&m)) return "refused: " + error->code + ": " + error->message;
  return "unexpected message: " + std::string(type_string(m));
}

asio::awaitable<Expected<Hello, std::string>> exchange_hello(PcConnection& conn, Hello hello) {
  const Message mine = hello;
  auto sent = co_await conn.send(mine);
  if (!sent) co_return unexpected(sent.error());
  auto reply = co_await next_message(conn);
  if (!reply) co_return unexpected(reply.error());
  auto* pc = std::get_if<Hello>(&*reply);
  if (pc == nullptr) co_return unexpected(refusal(*reply));
  // The id in the hello is just a claim; it has to equal the one taken from the TLS certificate.
  if (pc->device_id != conn.pc_id()) co_return unexpected(std::string("the PC's hello does not match its certificate"));
  co_return *pc;
}

asio::awaitable<Result> await_accept(PcConnection& conn) {
  auto reply = co_await next_message(conn);
  if (!reply) co_return unexpected(reply.error());
  auto* accept = std::get_if<PairAccept>(&*reply);
  if (accept == nullptr) co_return unexpected(refusal(*reply));
  if (accept->device_id != conn.pc_id()) {
    co_return unexpected(std::string("pair_accept names another device than the PC's certificate"));
  }
  co_return PairedPc{accept->device_id, accept->name};
}

}  // namespace

// Takes the key=value pairs in any order and skips unknown keys. v, id, s and p are required,
// while n, h and exp may be absent. `expires` is filled in but not compared with the clock here.
std::optional<PairingUri> parse_pairing_uri(std::string_view uri) {
  constexpr std::string_view kPrefix = "tavo://pair?";
  if (uri.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  uri.remove_prefix(kPrefix.size());
  PairingUri out;
  bool have_id = false, have_secret = false, have_port = false, version_ok = false;
  while (!uri.empty()) {
    const std::size_t amp = uri.find('&');
    const std::string_view pair = uri.substr(0, amp);
    // Without a further '&' the pair was the last one, and emptying `uri` ends the loop. A
    // trailing '&' is therefore accepted, but "v=1&&p=80" is refused, since the empty pair has no
    // '='.
    uri = amp == std::string_view::npos ? std::string_view() : uri.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = pair.substr(0, eq), value = pair.substr(eq + 1);
    if (key == "v") {
      version_ok = value == "1";
    } else if (key == "id") {
      // Upper-case digits are refused too: the id is later compared with pc_id() as plain text.
      if (value.size() != 64 || value.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
        return std::nullopt;
      }
      out.pc_id = value;
      have_id = true;
    } else if (key == "n") {
      auto name = percent_decode(value);
      if (!name) return std::nullopt;
      out.name = *name;
    } else if (key == "s") {
      auto secret = base64url_decode(value);
      // The length is checked before the copy, which makes no bounds check of its own.
      if (!secret || secret->size() != 32) return std::nullopt;
      std::copy(secret->begin(), secret->end(), out.secret.begin());
      have_secret = true;
    } else if (key == "p") {
      have_port = parse_number(value, out.port) && out.port != 0;
      if (!have_port) return std::nullopt;
    } else if (key == "h") {
      // A repeated h replaces the earlier list instead of adding to it. "a,b" gives two hosts,
      // "a,,b" gives three with an empty one in the middle, and a trailing comma adds nothing.
      out.hosts.clear();
      for (std::string_view rest = value; !rest.empty();) {
        const std::size_t comma = rest.find(',');
        out.hosts.emplace_back(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    } else if (key == "exp") {
      if (!parse_number(value, out.expires)) return std::nullopt;
    }
  }
  if (!version_ok || !have_id || !have_secret || !have_port) return std::nullopt;
  return out;
}

asio::awaitable<Result> pair_by_proof(PcConnection& conn, Hello hello, PairingUri uri) {
  // Checked before anything is sent, so a PC with another certificate gets neither the hello nor a
  // proof.
  if (conn.pc_id() != uri.pc_id) {
    co_return unexpected(std::string("the PC's certificate does not match the pairing code"));
  }
  auto pc = co_await exchange_hello(conn, hello);
  if (!pc) co_return unexpected(pc.error());
  // A fresh nonce makes each proof different. It travels beside the proof, because the PC needs it
  // to compute the same value from the secret and the two ids.
  const Bytes nonce = random_bytes(16);
  const auto proof = pair_proof(uri.secret, uri.pc_id, hello.device_id, nonce);
  const Message request = PairRequest{base64url_encode(nonce), base64url_encode(proof)};
  auto sent = co_await conn.send(request);
  if (!sent) co_return unexpected(sent.error());
  co_return co_await await_accept(conn);
}

asio::awaitable<Result> pair_by_code(PcConnection& conn, Hello hello, std::string code) {
  auto pc = co_await exchange_hello(conn, hello);
  if (!pc) co_return unexpected(pc.error());

  // `r` has to live until pake_finish, which combines it with the PC's answer.
  PakeBytes r = random_nonzero_scalar();
  const PakeBytes x = pake_initiate(code, r);
  // The rest of the exchange works from `x` and `r`, so this copy of the code is wiped before the
  // first wait that follows.
  OPENSSL_cleanse(code.data(), code.size());
  const Message step1 = PairCode{1, base64url_encode(x), std::nullopt};
  auto sent = co_await conn.send(step1);
  if (!sent) co_return unexpected(sent.error());

  auto reply = co_await next_message(conn);
  if (!reply) co_return unexpected(reply.error());
  auto* step2 = std::get_if<PairCode>(&*reply);
  // Step 2 has to carry both the PC's share and its MAC, and the dereferences below rely on this
  // check. A PairReject also ends here, and refusal() passes on its reason.
  if (step2 == nullptr || step2->step != 2 || !step2->x || !step2->mac) co_return unexpected(refusal(*reply));
  auto y = base64url_decode(*step2->x);
  auto server_mac = base64url_decode(*step2->mac);
  if (!y || !server_mac) co_return unexpected(std::string("the PC sent an unreadable exchange message"));
  auto k = pake_finish(*y, r);
  OPENSSL_cleanse(r.data(), r.size());
  if (!k) co_return unexpected(std::string("the PC sent an unreadable exchange message"));
  // A wrong code shows here first: the PC's MAC does not verify.
  if (!pake_check(*k, kRoleServer, conn.pc_id(), hello.device_id, x, *y, *server_mac)) {
    co_return unexpected(std::string("wrong code"));
  }
  // Computed once the PC's MAC has been verified, over the same ids and shares but under the
  // client role. The key is wiped right after, as nothing later needs it.
  const PakeBytes mac = pake_mac(*k, kRoleClient, conn.pc_id(), hello.device_id, x, *y);
  OPENSSL_cleanse(k->data(), k->size());
  const Message step3 = PairCode{3, std::nullopt, base64url_encode(mac)};
  sent = co_await conn.send(step3);
  if (!sent) co_return unexpected(sent.error());
  // Sending step 3 does not complete the pairing: the PC still has to answer with its accept or a
  // refusal.
  co_return co_await await_accept(conn);
}

}  // namespace tavo::device
