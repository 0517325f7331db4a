/*
 * Pairs a device with this PC in one of two ways: a proof keyed with the secret from the pairing
 * URI, or a key exchange over the six-digit code. The handlers take the connection's state and
 * return actions for the caller to carry out. Both ways end in a Trust action, and a newly proven
 * device hears that it is accepted only once on_trust_saved learns that saving worked. Connections
 * share the PairingSession, whose used flag and attempt counter decide who may still try.
 */
#include "tavo/pairing.hpp"

#include <openssl/crypto.h>

#include "pairing_hooks.hpp"
#include "tavo/server.hpp"
#include "tavo/trust_store.hpp"

namespace tavo {

namespace {
constexpr std::string_view kProofLabel = "tavo-pair-v1";
}

std::string draw_pairing_code() {
  std::uint32_t number = 0;
  for (;;) {
    std::uint32_t v = 0;
    fill_random({reinterpret_cast<std::uint8_t*>(&v), sizeof v});
    // Scales v to a code from 0 to 999,999, found in the high half of the product. For v = 4295
    // the product is 4,295,000,000: high half 1, low half 32,704, so the code is 000001. Keeping
    // only low halves below 4096 · 1,000,000 leaves exactly 4096 values of v for each code; v =
    // 4294 gives 4,294,000,000 and is drawn again.
    const std::uint64_t m = std::uint64_t{v} * 1'000'000u;
    // Rejecting the top sliver makes every code equally likely.
    if (static_cast<std::uint32_t>(m) > 4'095'999'999u) continue;
    number = static_cast<std::uint32_t>(m >> 32);
    break;
  }
  std::string code = std::to_string(number);
  // number is at most 999,999, so the subtraction cannot wrap; 42 becomes 000042.
  return std::string(6 - code.size(), '0') + code;
}

std::shared_ptr<PairingSession> new_pairing_session(std::chrono::milliseconds lifetime) {
  auto session = std::make_shared<PairingSession>();
  fill_random(session->secret);
  session->code = draw_pairing_code();
  session->expires_at = std::chrono::system_clock::now() + lifetime;
  return session;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    // Without the cast, a byte from 0x80 up could be negative and index outside kHex. An é in
    // UTF-8 comes out as %C3%A9.
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

// Only the name is percent-encoded here: device_id and the addresses go in as they are, so callers
// must pass text that already fits in a URI query.
std::string pairing_uri(const PairingSession& session, std::string_view device_id, std::string_view name,
                        std::uint16_t port, const std::vector<std::string>& addresses) {
  std::string hosts;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) hosts.push_back(',');
    hosts += addresses[i];
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(session.expires_at.time_since_epoch()).count();
  std::string uri = "tavo://pair?v=1&id=";
  uri += device_id;
  uri += "&n=" + percent_encode(name);
  uri += "&s=" + base64url_encode(session.secret);
  uri += "&p=" + std::to_string(port);
  uri += "&h=" + hosts;
  uri += "&exp=" + std::to_string(seconds > 0 ? seconds : 0);
  return uri;
}

std::array<std::uint8_t, 32> pair_proof(std::span<const std::uint8_t> secret, std::string_view pc_id,
                                        std::string_view initiator_id, std::span<const std::uint8_t> nonce) {
  return hmac_sha256(secret,
                     join_with_zero_bytes({as_bytes(kProofLabel), as_bytes(pc_id), as_bytes(initiator_id), nonce}));
}

// Runs when the last shared_ptr to the exchange goes, so the key does not stay in freed memory.
PairingExchange::~PairingExchange() { OPENSSL_cleanse(k.data(), k.size()); }

// ------------------------------------------------- messages on a connection

namespace pairing {
namespace {

// Trust the device that proved it saw this PC's screen.
std::vector<Action> accept_pairing(const Hello& peer) { return {action::Trust{peer}}; }

// The QR check; returns the refusal reason, or nothing on success.
std::optional<std::string> verify_request(const ConnectionContext& ctx, const PairRequest& request) {
  std::shared_ptr<PairingSession> session = ctx.pairing;
  if (!session) return kReasonNoSession;
  // One attempt per session, whatever its outcome: two connections racing
  // here cannot both get through.
  if (session->used.exchange(true)) return kReasonNoSession;
  // Checked after the flag is taken, so even a late attempt uses the session up.
  if (session->expired()) return kReasonExpired;
  auto nonce = base64url_decode(request.nonce);
  if (!nonce) return kReasonInvalidProof;
  auto proof = base64url_decode(request.proof);
  if (!proof) return kReasonInvalidProof;
  const auto expected = pair_proof(session->secret, ctx.local.device_id, ctx.peer_id, *nonce);
  if (!constant_time_equal(expected, *proof)) return kReasonInvalidProof;
  return std::nullopt;
}

}  // namespace

std::vector<Action> on_pair_request(ConnectionState& state, const ConnectionContext& ctx, const Hello& peer,
                                    const PairRequest& request, bool registered) {
  if (registered && !ctx.pairing) {
    // Already paired and nothing to pair against: confirm, change nothing.
    return {action::Send{PairAccept{ctx.local.device_id, ctx.local.name}}};
  }
  if (auto refused = verify_request(ctx, request)) {
    return reject_pairing(state, registered ? std::string(kReasonInvalidProof) : *refused);
  }
  return accept_pairing(peer);
}

std::vector<Action> on_code_start(ConnectionState& state, const ConnectionContext& ctx, const Hello& peer,
                                  const PairCode& code) {
  std::shared_ptr<PairingSession> session = ctx.pairing;
  // Only looks at the flag: starting a code exchange does not use the session up, so a mistyped
  // code can be tried again, whereas an earlier pair_request attempt rules the code out.
  if (!session || session->used.load()) return reject_pairing(state, kReasonNoSession);
  if (session->expired()) return reject_pairing(state, kReasonExpired);
  // Counted before the message is examined, so malformed tries count too. fetch_add returns the
  // old value: with a limit of 3, the tries that see 0, 1 and 2 go on and the fourth is refused.
  if (session->attempts.fetch_add(1) >= MAX_CODE_ATTEMPTS) return reject_pairing(state, kReasonNoSession);
  if (!code.x) return reject_pairing(state, kReasonInvalidCode);
  auto x = base64url_decode(*code.x);
  if (!x) return reject_pairing(state, kReasonInvalidCode);

  PakeBytes r = random_nonzero_scalar();
  auto response = pake_respond(session->code, *x, r);
  // r is needed for this one response only; left in memory, it would let the key be recomputed
  // from x.
  OPENSSL_cleanse(r.data(), r.size());
  if (!response) return reject_pairing(state, kReasonInvalidCode);

  auto exchange = std::make_shared<PairingExchange>();
  exchange->x = std::move(*x);
  exchange->y = response->y;
  exchange->k = response->k;
  // Keeps the session alive for on_code_confirm even if the pairing slot has let it go by then.
  exchange->session = std::move(session);
  OPENSSL_cleanse(response->k.data(), response->k.size());
  const PakeBytes mac =
      pake_mac(exchange->k, kRoleServer, ctx.local.device_id, ctx.peer_id, exchange->x, exchange->y);

  PairCode reply{2, base64url_encode(exchange->y), base64url_encode(mac)};
  state = conn::Pairing{peer, std::move(exchange)};
  return {action::Send{std::move(reply)}};
}

// Must be called only while state holds conn::Pairing, since std::get throws otherwise. The peer's
// MAC is checked over the x and y that on_code_start stored.
std::vector<Action> on_code_confirm(ConnectionState& state, const ConnectionContext& ctx, const PairCode& code) {
  // Copy out what the state holds before the state changes.
  const conn::Pairing pairing = std::get<conn::Pairing>(state);
  const PairingExchange& exchange = *pairing.exchange;
  std::optional<Bytes> mac;
  if (code.step == 3 && code.mac) mac = base64url_decode(*code.mac);
  if (!mac || !pake_check(exchange.k, kRoleClient, ctx.local.device_id, ctx.peer_id, exchange.x, exchange.y, *mac)) {
    return reject_pairing(state, kReasonInvalidCode);
  }
  // A correct confirmation completes the pairing even if the session has
  // expired or left the slot since the exchange began.
  exchange.session->used.store(true);
  return accept_pairing(pairing.peer);
}

// When the device could not be saved the pairing fails: it gets an "error"
// (it reports a refusal and gives up) and the user hears why.
std::vector<Action> on_trust_saved(ConnectionState& state, const ConnectionContext& ctx, const Hello& peer,
                                   const Expected<void, std::error_code>& saved) {
  if (!saved) {
    std::vector<Action> actions = {action::ReportProblem{"Couldn't save the paired devices: " + saved.error().message()}};
    for (Action& a : reject(state, kErrInternal, kTextPairingNotSaved)) actions.push_back(std::move(a));
    return actions;
  }
  // Set only after the save succeeded, so a device that was not stored does not become ready here.
  state = conn::Ready{peer};
  return {action::Send{PairAccept{ctx.local.device_id, ctx.local.name}}, action::RegisterPaired{peer}};
}

}  // namespace pairing
}  // namespace tavo
