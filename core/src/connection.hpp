// The protocol state of one connection and the decisions taken on each
// received message. handle_message does no network I/O: it returns Actions
// that the session loop carries out in order. Private to the core.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tavo/pake.hpp"
#include "tavo/pairing.hpp"
#include "tavo/protocol.hpp"

namespace tavo {

class TrustStore;
struct LocalDevice;

// A code exchange between its second and third step, held by one connection.
struct PairingExchange {
  Bytes x;
  PakeBytes y{};
  PakeBytes k{};  // secret; cleared when the exchange ends
  std::shared_ptr<PairingSession> session;
  ~PairingExchange();
};

namespace conn {
// TLS done, nothing handled yet.
struct AwaitingHello {};
// Hello accepted from a device that is not paired.
struct HelloReceived {
  Hello peer;
};
// A key exchange over the six-digit code is under way.
struct Pairing {
  Hello peer;
  std::shared_ptr<PairingExchange> exchange;
};
// A paired device with a registered session.
struct Ready {
  Hello peer;
};
// The connection carries a file transfer.
struct DataChannel {};
// Rejected or unpaired: nothing more is handled.
struct Closing {};
}  // namespace conn

using ConnectionState = std::variant<conn::AwaitingHello, conn::HelloReceived, conn::Pairing, conn::Ready,
                                     conn::DataChannel, conn::Closing>;

namespace action {
struct Send {
  Message message;
};
struct CloseSoon {};
// Save the device as trusted (a file write, off the runtime's threads), then
// carry out pairing::on_trust_saved.
struct Trust {
  Hello peer;
};
struct Register {
  Hello hello;
};
struct RegisterPaired {
  Hello hello;
};
// Forget the device: out of the trust store (saved off the runtime's
// threads) and the registry.
struct Forget {
  std::string device_id;
};
struct DeliverClipboard {
  ClipboardBody body;
};
struct HandleTransfer {
  Message message;
};
struct OpenDataChannel {
  DataOpen open;
};
// Tell the application (event::Problem).
struct ReportProblem {
  std::string text;
};
}  // namespace action

using Action = std::variant<action::Send, action::CloseSoon, action::Trust, action::Register,
                            action::RegisterPaired, action::Forget, action::DeliverClipboard,
                            action::HandleTransfer, action::OpenDataChannel, action::ReportProblem>;

// What handle_message may consult: the certificate's device id, this device,
// the trust store (read only) and what the pairing slot held when the
// message arrived.
struct ConnectionContext {
  std::string_view peer_id;
  const LocalDevice& local;
  const TrustStore& trust;
  std::shared_ptr<PairingSession> pairing;
};

// Codes and texts sent to peers.
inline constexpr char kErrMalformed[] = "malformed";
inline constexpr char kErrUnauthorized[] = "unauthorized";
inline constexpr char kErrIdentityMismatch[] = "identity_mismatch";
inline constexpr char kErrUnsupportedVersion[] = "unsupported_version";
inline constexpr char kTextHelloRequired[] = "hello required";
inline constexpr char kTextIdentityMismatch[] = "hello does not match certificate";
inline constexpr char kTextNoCommonVersion[] = "no common protocol version";
inline constexpr char kTextNotPaired[] = "not paired";
inline constexpr char kTextPairingRequired[] = "pairing required";
inline constexpr char kReasonNoSession[] = "no_session";
inline constexpr char kReasonExpired[] = "expired";
inline constexpr char kReasonInvalidProof[] = "invalid_proof";
inline constexpr char kReasonInvalidCode[] = "invalid_code";
// The pairing was proven but could not be stored; the device is not paired.
inline constexpr char kErrInternal[] = "internal_error";
inline constexpr char kTextPairingNotSaved[] = "the pairing could not be saved";

// Handles one received message: the connection's state machine, with no I/O
// of its own. Called by the session loop, one message at a time.
std::vector<Action> handle_message(ConnectionState& state, const ConnectionContext& ctx, Message message);

// State Closing; send "error" {code, message}, then close soon.
std::vector<Action> reject(ConnectionState& state, std::string code, std::string message);
// State Closing; send "pair_reject" {reason}, then close soon.
std::vector<Action> reject_pairing(ConnectionState& state, std::string reason);

}  // namespace tavo
