// send [--host H] [--port P] FILE...: offers the files, streams them once
// accepted and waits for the PC's word on them.
#include "commands.hpp"
#include "control_link.hpp"

namespace tavo::peer {

namespace {

// Only Failed carries its own reason; the other states get a fixed text, and the default names the
// state.
std::string failure_text(const TransferInfo& info) {
  switch (info.state) {
    case TransferState::Failed: return info.reason;
    case TransferState::Declined: return "the PC declined the files";
    case TransferState::Cancelled: return "the transfer was cancelled";
    default: return "the transfer ended in state " + std::string(state_name(info.state));
  }
}

}  // namespace

int run_send(PeerContext& peer) {
  if (peer.args.positionals.empty()) return fail("send needs at least one file");
  auto options = desk_options(peer.args, peer.args.data_dir / "received");
  if (!options) return fail(options.error());
  auto hello = peer.open_announced_session();
  if (!hello) return fail(hello.error());

  ControlLink link(peer, *hello, std::move(*options), nullptr);
  LinkState& state = link.state();
  auto id = link.desk().offer(std::vector<std::filesystem::path>(peer.args.positionals.begin(),
                                                                  peer.args.positionals.end()));
  if (!id) {
    // The link is already running, so it is ended on this early return too.
    link.end();
    return fail(id.error().text());
  }

  std::optional<TransferInfo> result;
  std::optional<std::string> error;
  bool interrupted = false;
  {
    std::unique_lock lock(state.mu);
    // The condition is tested before the first wait, so a transfer that finished right after
    // offer() is not missed.
    state.cv.wait(lock, [&] { return state.find_finished(*id) || state.ended || state.interrupted; });
    result = state.find_finished(*id);
    interrupted = state.interrupted;
    error = state.error;
  }
  // The lock is released by now, and cancel() runs the desk's finished callback on this thread
  // before it returns. The result is then looked up again. If the PC's completion came first,
  // cancel() changes nothing and the command can still end with 0.
  if (!result && interrupted) {
    link.desk().cancel(*id);
    std::lock_guard lock(state.mu);
    result = state.find_finished(*id);
  }
  // The PC reads a cancel (or anything else queued) before the session closes.
  link.sync_with_pc(kCloseDeadline);
  link.end();
  // Without a final state for the transfer, the session's own error is the best explanation there
  // is.
  if (!result) return fail(error.value_or("the PC closed the connection"));
  if (result->state != TransferState::Completed) return fail(failure_text(*result));
  return 0;
}

}  // namespace tavo::peer
