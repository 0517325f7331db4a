#include "tool_lines.hpp"

namespace tavo::tools {

nlohmann::ordered_json wire_body(const Message& message) {
  auto encoded = encode_message(message);
  if (!encoded) return nlohmann::ordered_json::object();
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
  if (info.state == TransferState::Failed) j["reason"] = info.reason;
  return j;
}

}  // namespace tavo::tools
