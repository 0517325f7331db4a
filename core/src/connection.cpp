/*
 * Decides what a connection does with each received message, based on the state it is in. The
 * dispatcher picks a handler by the active state; the handler may replace that state and returns
 * the actions for the caller to carry out in order. A valid hello leads straight to Ready for a
 * trusted device, and otherwise to a state where only pairing messages are accepted. Pairing
 * messages are passed on to the pairing hooks along with the state. Before Ready an unexpected
 * message closes the connection, whereas in Ready it is ignored.
 */
#include "connection.hpp"

#include "pairing_hooks.hpp"
#include "tavo/server.hpp"
#include "tavo/trust_store.hpp"
#include "tavo/utf8.hpp"

namespace tavo {
namespace {

std::vector<Action> on_awaiting_hello(ConnectionState& state, const ConnectionContext& ctx, Message message) {
  if (auto* hello = std::get_if<Hello>(&message)) {
    // Trust is looked up by the certificate's id while the hello is what gets registered, so the
    // two must name the same device.
    if (hello->device_id != ctx.peer_id) {
      return reject(state, kErrIdentityMismatch, kTextIdentityMismatch);
    }
    // The peer's range must include this side's version: with version 2, a range of 1 to 3 passes
    // and 3 to 4 is rejected.
    if (hello->protocol.min > PROTOCOL_VERSION || hello->protocol.max < PROTOCOL_VERSION) {
      return reject(state, kErrUnsupportedVersion, kTextNoCommonVersion);
    }
    // The name reaches toasts, the window and trusted.json: cleaned once, here.
    hello->name = clean_device_name(hello->name);
    std::vector<Action> actions;
    actions.push_back(action::Send{ctx.local.hello()});
    if (ctx.trust.contains(ctx.peer_id)) {
      // The action takes a copy because the next line moves the hello into the state.
      actions.push_back(action::Register{*hello});
      state = conn::Ready{std::move(*hello)};
    } else {
      state = conn::HelloReceived{std::move(*hello)};
    }
    return actions;
  }
  if (auto* open = std::get_if<DataOpen>(&message)) {
    // A data connection sends no hello, so this lookup is its only trust check here.
    if (!ctx.trust.contains(ctx.peer_id)) return reject(state, kErrUnauthorized, kTextNotPaired);
    state = conn::DataChannel{};
    return {action::OpenDataChannel{std::move(*open)}};
  }
  return reject(state, kErrUnauthorized, kTextHelloRequired);
}

std::vector<Action> on_hello_received(ConnectionState& state, const ConnectionContext& ctx, Message message) {
  // Copied, not referenced: the pairing hooks receive the state too, and replacing it would
  // destroy the hello stored inside.
  const Hello peer = std::get<conn::HelloReceived>(state).peer;
  if (auto* request = std::get_if<PairRequest>(&message)) {
    return pairing::on_pair_request(state, ctx, peer, *request, /*registered=*/false);
  }
  // Only step 1 can open a code exchange; any other step falls through to the rejection below.
  if (auto* code = std::get_if<PairCode>(&message); code != nullptr && code->step == 1) {
    return pairing::on_code_start(state, ctx, peer, *code);
  }
  return reject(state, kErrUnauthorized, kTextPairingRequired);
}

std::vector<Action> on_pairing(ConnectionState& state, const ConnectionContext& ctx, Message message) {
  if (auto* code = std::get_if<PairCode>(&message)) return pairing::on_code_confirm(state, ctx, *code);
  return reject(state, kErrUnauthorized, kTextPairingRequired);
}

std::vector<Action> on_ready(ConnectionState& state, const ConnectionContext& ctx, Message message) {
  const Hello& peer = std::get<conn::Ready>(state).peer;
  switch (kind_of(message)) {
    case MessageKind::Ping:
      return {action::Send{Pong{{std::get<Ping>(message).seq}}}};
    case MessageKind::Unpair: {
      state = conn::Closing{};
      // The id is copied into the action because the context only holds a view of it.
      return {action::Forget{std::string(ctx.peer_id)}, action::CloseSoon{}};
    }
    case MessageKind::Clipboard:
      return {action::DeliverClipboard{std::move(std::get<ClipboardBody>(message))}};
    case MessageKind::FileOffer:
    case MessageKind::FileAccept:
    case MessageKind::FileReject:
    case MessageKind::FileComplete:
    case MessageKind::Cancel:
      return {action::HandleTransfer{std::move(message)}};
    case MessageKind::PairRequest: {
      const Hello copy = peer;
      return pairing::on_pair_request(state, ctx, copy, std::get<PairRequest>(message), /*registered=*/true);
    }
    case MessageKind::PairCode:
      if (std::get<PairCode>(message).step == 1) {
        const Hello copy = peer;
        return pairing::on_code_start(state, ctx, copy, std::get<PairCode>(message));
      }
      // A later step without a running exchange is dropped and the paired session stays up.
      return {};
    default:
      return {};
  }
}

}  // namespace

std::vector<Action> reject(ConnectionState& state, std::string code, std::string message) {
  // Closing takes effect before the actions run, so messages that arrive until the connection is
  // closed are ignored.
  state = conn::Closing{};
  return {action::Send{ErrorBody{std::move(code), std::move(message), std::nullopt}}, action::CloseSoon{}};
}

std::vector<Action> reject_pairing(ConnectionState& state, std::string reason) {
  state = conn::Closing{};
  return {action::Send{PairReject{std::move(reason)}}, action::CloseSoon{}};
}

std::vector<Action> handle_message(ConnectionState& state, const ConnectionContext& ctx, Message message) {
  // Handlers get the whole variant rather than the visited alternative, since assigning a new
  // state destroys that alternative; it must not be used after the handler call.
  return std::visit(
      [&](auto& s) -> std::vector<Action> {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, conn::AwaitingHello>) {
          return on_awaiting_hello(state, ctx, std::move(message));
        } else if constexpr (std::is_same_v<S, conn::HelloReceived>) {
          return on_hello_received(state, ctx, std::move(message));
        } else if constexpr (std::is_same_v<S, conn::Pairing>) {
          return on_pairing(state, ctx, std::move(message));
        } else if constexpr (std::is_same_v<S, conn::Ready>) {
          return on_ready(state, ctx, std::move(message));
        } else {
          return {};  // DataChannel and Closing ignore everything
        }
      },
      state);
}

}  // namespace tavo
