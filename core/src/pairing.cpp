#include "pairing_hooks.hpp"

#include "tavo/server.hpp"

namespace tavo::pairing {

// No pairing session can be opened yet, so every attempt finds the slot empty.

std::vector<Action> on_pair_request(ConnectionState& state, const ConnectionContext& ctx, const Hello&,
                                    const PairRequest&, bool registered) {
  if (registered) {
    // A paired device asking again with no session open: it is paired already.
    return {action::Send{PairAccept{ctx.local.device_id, ctx.local.name}}};
  }
  return reject_pairing(state, kReasonNoSession);
}

std::vector<Action> on_code_start(ConnectionState& state, const ConnectionContext&, const Hello&,
                                  const PairCode&) {
  return reject_pairing(state, kReasonNoSession);
}

std::vector<Action> on_code_confirm(ConnectionState& state, const ConnectionContext&, const PairCode&) {
  return reject_pairing(state, kReasonInvalidCode);
}

}  // namespace tavo::pairing
