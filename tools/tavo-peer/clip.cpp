// clip [--host H] [--port P] --text T: sends one clipboard item and waits
// until the PC has read it.
#include "commands.hpp"
#include "control_link.hpp"
#include "tavo/clipboard.hpp"
#include "tool_lines.hpp"

namespace tavo::peer {

int run_clip(PeerContext& peer) {
  const auto text = peer.args.flag("text");
  if (!text) return fail("clip needs --text T");
  if (auto ok = peer.load_identity(); !ok) return fail(ok.error());
  // Origin is this device; its sequence numbers start at the clock, so a
  // later run is always newer to the PC than an earlier one.
  ClipboardSync clipboard(peer.identity.device_id, tools::now_ms());
  auto body = clipboard.build_text(*text);
  if (!body) return fail("nothing to send: the text is empty, too long or not UTF-8");
  if (auto ok = peer.resolve_target(); !ok) return fail(ok.error());
  auto hello = peer.open_session();
  if (!hello) return fail(hello.error());
  if (!has_capability(*hello, "clipboard.text")) return fail("the PC does not take clipboard text");
  ControlLink link(peer, *hello, std::nullopt, nullptr);
  link.session().send(*body);
  const bool confirmed = link.sync_with_pc(kNetworkDeadline);
  std::optional<std::string> error;
  {
    std::lock_guard lock(link.state().mu);
    error = link.state().error;
  }
  link.end();
  if (!confirmed) return fail("the PC did not answer: " + error.value_or("the connection ended"));
  return 0;
}

}  // namespace tavo::peer
