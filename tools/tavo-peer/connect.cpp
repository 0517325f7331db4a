// connect [--host H] [--port P] [--out DIR]: stays connected as a paired
// device, prints what the PC sends and reads the host's command shapes on
// stdin where they make sense for a device.
#include <cerrno>
#include <cstring>

#include "command_lines.hpp"
#include "commands.hpp"
#include "control_link.hpp"
#include "tavo/clipboard.hpp"
#include "tool_lines.hpp"

namespace tavo::peer {

namespace {

// The commands of a connected device, answered one reply each.
class DeviceCommands {
 public:
  DeviceCommands(PeerContext& peer, ControlLink& link, const Hello& pc_hello)
      : peer_(peer), link_(link), pc_hello_(pc_hello), clipboard_(peer.identity.device_id, tools::now_ms()) {}

  json handle(const tools::Command& command) {
    const std::string& name = command.name;
    if (name == "unpair") return unpair();
    if (name == "ping") return ping(command);
    if (name == "clipboard_text") return clipboard_text(command);
    if (name == "offer") return offer(command);
    auto answered = tools::answer_transfer(command, [this](tools::TransferAnswer answer, const std::string& id) {
      switch (answer) {
        case tools::TransferAnswer::Accept: link_.desk().accept(id); break;
        case tools::TransferAnswer::Decline: link_.desk().decline(id); break;
        case tools::TransferAnswer::Cancel: link_.desk().cancel(id); break;
      }
    });
    if (answered) return *answered;
    for (const char* pc_only : {"pair", "close_pairing", "trusted", "set_save_dir"}) {
      if (name == pc_only) return tools::error_reply("not supported");
    }
    return tools::error_reply("unknown command: " + name);
  }

 private:
  json unpair() {
    {
      std::lock_guard lock(link_.state().mu);
      link_.state().unpaired = true;
    }
    link_.session().send_then_close(Unpair{});
    if (auto forgot = peer_.forget_pc(pc_hello_.device_id); !forgot) link_.state().set_error(forgot.error());
    return json{{"reply", "unpair"}};
  }

  json ping(const tools::Command& command) {
    auto seq = command.body.find("seq");
    if (seq == command.body.end() || !seq->is_number_integer() || seq->get<std::int64_t>() < 0) {
      return tools::error_reply("malformed command: \"seq\" must be an integer of 0 or more");
    }
    link_.session().send(Ping{{seq->get<std::int64_t>()}});
    return json{{"reply", "ping"}};
  }

  json clipboard_text(const tools::Command& command) {
    const auto text = tools::string_field(command, "text");
    if (!text) return text.error();
    bool sent = false;
    if (has_capability(pc_hello_, "clipboard.text")) {
      if (auto body = clipboard_.build_text(*text)) sent = link_.session().send(*body);
    }
    return json{{"reply", "clipboard_text"}, {"sent", sent}};
  }

  json offer(const tools::Command& command) {
    const auto paths = tools::string_list_field(command, "paths");
    if (!paths) return paths.error();
    // The device talks to one PC; naming another one reaches nobody.
    if (auto id = command.body.find("device_id"); id != command.body.end() && *id != pc_hello_.device_id) {
      return tools::offer_reply(unexpected(SendError::not_reachable()));
    }
    return tools::offer_reply(link_.desk().offer(std::vector<std::filesystem::path>(paths->begin(), paths->end())));
  }

  PeerContext& peer_;
  ControlLink& link_;
  const Hello pc_hello_;
  // Received items are printed, not applied; this one builds what is sent.
  ClipboardSync clipboard_;
};

// An unpair from the PC is printed and ends the link; anything else is
// printed as it came.
ControlLink::OnOther print_other(PeerContext& peer, const std::string& pc_id, const tools::WakePipe& wake) {
  return [&peer, &wake, pc_id](Envelope envelope, LinkState& state) {
    if (std::holds_alternative<Unpair>(envelope.message)) {
      {
        std::lock_guard lock(state.mu);
        state.unpaired = true;
      }
      peer.out.line(json{{"event", "unpaired"}, {"device_id", pc_id}});
      if (auto forgot = peer.forget_pc(pc_id); !forgot) state.set_error(forgot.error());
      wake.ring();
      return;
    }
    peer.out.line(json{{"event", "message"},
                       {"type", std::string(type_string(envelope.message))},
                       {"body", tools::wire_body(envelope.message)}});
  };
}

}  // namespace

int run_connect(PeerContext& peer) {
  if (auto ok = peer.load_identity(); !ok) return fail(ok.error());
  if (auto ok = peer.resolve_target(); !ok) return fail(ok.error());
  auto options = desk_options(peer.args, peer.args.flag("out").value_or((peer.args.data_dir / "received").string()));
  if (!options) return fail(options.error());
  const tools::WakePipe wake;
  if (!wake.ok()) return fail("pipe: " + std::string(std::strerror(errno)));

  auto hello = peer.open_session();
  if (!hello) return fail(hello.error());
  const Hello pc_hello = *hello;
  peer.announce(pc_hello);

  ControlLink link(peer, pc_hello, std::move(*options), print_other(peer, pc_hello.device_id, wake),
                   [&wake] { wake.ring(); });
  DeviceCommands commands(peer, link, pc_hello);
  tools::serve_commands(
      wake.read_fd(), [&commands](const tools::Command& command) { return commands.handle(command); },
      [&peer](const json& reply) { peer.out.line(reply); });

  // End of stdin, a signal, or the session's own end. An unpair in flight is
  // written before the session closes; otherwise whatever was queued is read
  // by the PC first.
  bool unpairing = false;
  bool ended = false;
  {
    std::lock_guard lock(link.state().mu);
    unpairing = link.state().unpaired && !link.state().ended;
    ended = link.state().ended;
  }
  if (!unpairing && !ended) link.sync_with_pc(kCloseDeadline);
  link.end(unpairing);
  std::optional<std::string> error;
  {
    std::lock_guard lock(link.state().mu);
    error = link.state().error;
  }
  if (error) return fail(*error);
  return 0;
}

}  // namespace tavo::peer
