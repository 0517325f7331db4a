/*
 * Turns messages and transfer records into ordered JSON for printing, and reads decimal numbers
 * and the clock.
 */
#include "tool_lines.hpp"

#include <chrono>

namespace tavo::tools {

nlohmann::ordered_json wire_body(const Message& message) {
  auto encoded = encode_message(message);
  if (!encoded) return nlohmann::ordered_json::object();
  // The codec produces a whole envelope as text, so it is parsed back and just its "body" is kept;
  // the printed keys are then the codec's own.
  nlohmann::ordered_json envelope = nlohmann::ordered_json::parse(*encoded, nullptr, /*allow_exceptions=*/false);
  if (!envelope.is_object() || !envelope.contains("body")) return nlohmann::ordered_json::object();
  return std::move(envelope["body"]);
}

nlohmann::ordered_json transfer_json(const TransferInfo& info) {
  nlohmann::ordered_json saved = nlohmann::ordered_json::array();
  for (const auto& p : info.saved_paths) saved.push_back(p.string());
  nlohmann::ordered_json j{{"id", info.id},
                           {"peer_id", info.peer_id},
                           {"peer_name", info.peer_name},
                           {"names", info.names},
                           {"saved_paths", std::move(saved)},
                           {"state", state_name(info.state)},
                           {"total_bytes", info.total_bytes},
                           {"sent_bytes", info.sent_bytes},
                           {"direction", direction_name(info.direction)}};
  // A transfer in another state has no "reason" key at all, rather than an empty one.
  if (info.state == TransferState::Failed) j["reason"] = info.reason;
  return j;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  // 19 digits always fit in 64 bits: no overflow check is needed.
  if (text.empty() || text.size() > 19) return std::nullopt;
  // For "42" the value goes 0, 4, 42; with a `max` of 41 it is refused after the loop. Leading
  // zeros are accepted but count towards the 19 digits, so "007" gives 7.
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

std::uint64_t now_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A clock set before 1970 gives a negative count, which the cast would wrap to a huge number; it
  // becomes 0 instead.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace tavo::tools
