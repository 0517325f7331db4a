// The JSON command lines both tools read on stdin (tavo-host's commands and
// tavo-peer connect's), and the replies they share: one parser, so both
// answer a malformed line with the same words.
//
// Thread safety: plain functions; serve_commands runs on the calling thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavo/expected.hpp"
#include "tavo/transfer_info.hpp"
#include "tool_lines.hpp"

namespace tavo::tools {

// Ordered, so each printed line starts with its "event" or "reply" key.
using Json = nlohmann::ordered_json;

// A command line that is a JSON object with a string "cmd".
struct Command {
  std::string name;  // the value of "cmd"
  Json body;         // the whole object
};

// {"reply":"error","message":message}
Json error_reply(const std::string& message);

// The command on `line`, or the message for its error reply.
Expected<Command, std::string> parse_command(std::string_view line);

// A field that must be a string, or the error reply that says so.
Expected<std::string, Json> string_field(const Command& command, const char* key);
// A field that must be an array of strings, or the error reply that says so.
Expected<std::vector<std::string>, Json> string_list_field(const Command& command, const char* key);

// {"reply":"offer","transfer_id":…} or {"reply":"offer","error":"<SendError text>"}
Json offer_reply(const Expected<std::string, SendError>& offered);

// The three answers to a transfer that name it by "transfer_id".
enum class TransferAnswer : std::uint8_t { Accept, Decline, Cancel };

// For accept, decline and cancel: reads "transfer_id", calls
// act(TransferAnswer, id) and returns the reply ({"reply":<cmd>} or the
// error). nullopt for every other command, which `act` never sees.
template <class Act>
std::optional<Json> answer_transfer(const Command& command, Act act) {
  TransferAnswer answer = TransferAnswer::Accept;
  if (command.name == "decline") {
    answer = TransferAnswer::Decline;
  } else if (command.name == "cancel") {
    answer = TransferAnswer::Cancel;
  } else if (command.name != "accept") {
    return std::nullopt;
  }
  auto id = string_field(command, "transfer_id");
  if (!id) return id.error();
  act(answer, *id);
  return Json{{"reply", command.name}};
}

// Reads command lines until end of stdin or a wake (see read_commands),
// skipping blank ones, and prints one reply per command: handle(Command)
// answers a well-formed one, a malformed line gets its error reply.
template <class Handle, class Print>
void serve_commands(int wake_fd, Handle handle, Print print) {
  read_commands(wake_fd, [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) return;
    auto command = parse_command(line);
    print(command ? handle(*command) : error_reply(command.error()));
  });
}

}  // namespace tavo::tools
