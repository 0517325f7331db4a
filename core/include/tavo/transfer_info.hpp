// The public record of one file transfer, as published to the application.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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

// At most one progress event per interval per transfer.
inline constexpr std::chrono::milliseconds PROGRESS_INTERVAL{100};
// A held-back progress event is published this long after it was held back.
inline constexpr std::chrono::milliseconds PROGRESS_FLUSH_DELAY{110};

struct PublishOptions {
  std::chrono::steady_clock::duration progress_interval = PROGRESS_INTERVAL;
  std::chrono::steady_clock::duration progress_flush_delay = PROGRESS_FLUSH_DELAY;
  // What the interval is measured with; tests move time on by hand.
  std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
};

// Why offer_files refused.
struct SendError {
  enum class Kind : std::uint8_t { NotReachable, NotAFile, Unreadable, NothingToSend, TooManyFiles };

  Kind kind = Kind::NotReachable;
  std::string name;  // the file name, for NotAFile and Unreadable

  static SendError not_reachable() { return {Kind::NotReachable, {}}; }
  static SendError not_a_file(std::string name) { return {Kind::NotAFile, std::move(name)}; }
  static SendError unreadable(std::string name) { return {Kind::Unreadable, std::move(name)}; }
  static SendError nothing_to_send() { return {Kind::NothingToSend, {}}; }
  static SendError too_many_files() { return {Kind::TooManyFiles, {}}; }

  // The text shown to the user as it is.
  std::string text() const;

  bool operator==(const SendError&) const = default;
};

}  // namespace tavo
