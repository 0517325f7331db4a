// receive [--host H] [--port P] --out DIR [--count N]: stays connected,
// accepts every offer and saves the files; ends after N completed transfers.
#include <algorithm>

#include "commands.hpp"
#include "control_link.hpp"

namespace tavo::peer {

int run_receive(PeerContext& peer) {
  const auto out_dir = peer.args.flag("out");
  if (!out_dir || out_dir->empty()) return fail("receive needs --out DIR");
  auto count = number_flag(peer.args, "count", 1, 1'000'000);
  if (!count) return fail(count.error());
  auto options = desk_options(peer.args, *out_dir);
  if (!options) return fail(options.error());
  options->auto_accept = true;
  auto hello = peer.open_announced_session();
  if (!hello) return fail(hello.error());

  ControlLink link(peer, *hello, std::move(*options), nullptr);
  LinkState& state = link.state();
  // REQUIRES: state.mu held.
  auto completed = [&state] {
    return static_cast<std::uint64_t>(std::count_if(state.finished.begin(), state.finished.end(), [](const auto& i) {
      return i.direction == Direction::Incoming && i.state == TransferState::Completed;
    }));
  };
  bool ended = false;
  bool reached = false;
  std::uint64_t done = 0;
  std::optional<std::string> error;
  {
    std::unique_lock lock(state.mu);
    state.cv.wait(lock, [&] { return (*count && completed() >= **count) || state.ended || state.interrupted; });
    done = completed();
    reached = *count && done >= **count;
    ended = state.ended;
    error = state.error;
  }
  // The PC has read every file_complete before the session closes.
  if (!ended) link.sync_with_pc(kCloseDeadline);
  link.end();
  if (reached || (!*count && !error)) return 0;
  if (error) return fail(*error);
  return fail("stopped after " + std::to_string(done) + " of " + std::to_string(**count) + " transfers");
}

}  // namespace tavo::peer
