// The public record of one file transfer, as published to the application.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tavo {

enum class TransferState : std::uint8_t {
  Offered,
  Sending,
  Receiving,
  Interrupted,
  Completed,
  Declined,
  Cancelled,
  Failed,
};

enum class Direction : std::uint8_t { Outgoing, Incoming };

// "Offered", "Sending", …: the names shown and logged.
std::string_view state_name(TransferState state);
std::string_view direction_name(Direction direction);
bool is_final(TransferState state);

struct TransferInfo {
  std::string id;
  std::string peer_id;
  std::string peer_name;
  std::vector<std::string> names;
  std::vector<std::filesystem::path> saved_paths;  // incoming only, in completion order
  TransferState state = TransferState::Offered;
  std::string reason;  // set only in state Failed
  std::uint64_t total_bytes = 0;
  std::uint64_t sent_bytes = 0;
  Direction direction = Direction::Outgoing;
  bool operator==(const TransferInfo&) const = default;
};

}  // namespace tavo
