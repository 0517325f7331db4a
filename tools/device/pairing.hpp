// The initiator side of pairing, as a phone does it: by the proof from the
// pairing URI (read from the QR code) or by the six-digit code.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device.hpp"

namespace tavo::device {

struct PairingUri {
  std::string pc_id;
  std::string name;  // percent-decoded
  std::array<std::uint8_t, 32> secret{};
  std::uint16_t port = 0;
  std::vector<std::string> hosts;
  std::int64_t expires = 0;  // Unix seconds
};

// Parses "tavo://pair?v=1&id=…&n=…&s=…&p=…&h=…&exp=…"; nullopt when malformed.
std::optional<PairingUri> parse_pairing_uri(std::string_view uri);

struct PairedPc {
  std::string id;
  std::string name;
};

// Both take their inputs by value (they are coroutines) and run on a freshly
// opened connection: hello exchange, then the pairing
// messages. The PC's certificate must carry the expected id (from the URI,
// or from pair_accept for the code path). Errors are one line for people,
// for example "pairing refused: invalid_proof".
asio::awaitable<Expected<PairedPc, std::string>> pair_by_proof(PcConnection& conn, Hello hello,
                                                               PairingUri uri);
asio::awaitable<Expected<PairedPc, std::string>> pair_by_code(PcConnection& conn, Hello hello,
                                                              std::string code);

}  // namespace tavo::device
