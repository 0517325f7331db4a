// The pairing messages' handling, called from handle_message. It consults the
// server's pairing slot and, on success, adds the device to the trust store.
#pragma once

#include <vector>

#include "connection.hpp"

namespace tavo::pairing {

// "pair_request": the proof from the pairing URI. `registered` is true when
// the connection already is a paired device's session.
std::vector<Action> on_pair_request(ConnectionState& state, const ConnectionContext& ctx, const Hello& peer,
                                    const PairRequest& request, bool registered);

// "pair_code" step 1: starts a key exchange over the six-digit code.
std::vector<Action> on_code_start(ConnectionState& state, const ConnectionContext& ctx, const Hello& peer,
                                  const PairCode& code);

// "pair_code" while an exchange is under way: its confirmation.
std::vector<Action> on_code_confirm(ConnectionState& state, const ConnectionContext& ctx, const PairCode& code);

}  // namespace tavo::pairing
