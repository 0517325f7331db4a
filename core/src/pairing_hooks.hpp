// The pairing messages' handling, called from handle_message. It consults
// what the pairing slot held; a proven device is saved as trusted by the
// Trust action, whose outcome comes back through on_trust_saved.
#pragma once

#include <system_error>
#include <vector>

#include "tavo/expected.hpp"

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

// The outcome of saving the proven device as trusted: paired, or, when it
// could not be saved, refused (a device that believes it is paired with a PC
// that forgets it at the next start would be worse) and the user told why.
std::vector<Action> on_trust_saved(ConnectionState& state, const ConnectionContext& ctx, const Hello& peer,
                                   const Expected<void, std::error_code>& saved);

}  // namespace tavo::pairing
