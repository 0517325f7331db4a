/*
 * Turns one line of text into a Command and builds the JSON replies that answer it. parse_command
 * makes the checks that hold for a whole line and reports a bare message; the field readers run
 * later, on the parsed body, and report a complete error reply that a handler can return as it
 * stands.
 */
#include "command_lines.hpp"

namespace tavo::tools {

Json error_reply(const std::string& message) { return Json{{"reply", "error"}, {"message", message}}; }

Expected<Command, std::string> parse_command(std::string_view line) {
  Json body = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded()) return unexpected(std::string("malformed command: not JSON"));
  if (!body.is_object()) return unexpected(std::string("malformed command: not a JSON object"));
  auto cmd = body.find("cmd");
  if (cmd == body.end() || !cmd->is_string()) {
    return unexpected(std::string("malformed command: \"cmd\" must be a string"));
  }
  // Copied out before the body is moved: `cmd` points into `body`, so it must not be read after
  // the next line.
  std::string name = cmd->get<std::string>();
  return Command{std::move(name), std::move(body)};
}

Expected<std::string, Json> string_field(const Command& command, const char* key) {
  auto it = command.body.find(key);
  if (it == command.body.end() || !it->is_string()) {
    return unexpected(error_reply("malformed command: \"" + std::string(key) + "\" must be a string"));
  }
  return it->get<std::string>();
}

Expected<std::vector<std::string>, Json> string_list_field(const Command& command, const char* key) {
  auto malformed = [key] {
    return unexpected(error_reply("malformed command: \"" + std::string(key) + "\" must be a list of strings"));
  };
  auto it = command.body.find(key);
  if (it == command.body.end() || !it->is_array()) return malformed();
  std::vector<std::string> out;
  // One item of another type rejects the whole list; an empty array passes and gives an empty
  // vector.
  for (const auto& item : *it) {
    if (!item.is_string()) return malformed();
    out.push_back(item.get<std::string>());
  }
  return out;
}

Json offer_reply(const Expected<std::string, SendError>& offered) {
  if (!offered) return Json{{"reply", "offer"}, {"error", offered.error().text()}};
  return Json{{"reply", "offer"}, {"transfer_id", *offered}};
}

}  // namespace tavo::tools
