/*
 * Runs a control session for a command that blocks on its own thread while handlers work on the
 * runtime thread. Incoming messages are tried as sync pongs, then by the transfer desk, then by
 * the command's own handler. Handlers record outcomes in the shared LinkState under its mutex and
 * then notify, which is what sync_with_pc and end wait for. A command calls end last, since it
 * also stops the runtime.
 */
#include "control_link.hpp"

#include <csignal>
#include <limits>

namespace tavo::peer {

std::optional<TransferInfo> LinkState::find_finished(const std::string& id) const {
  for (const TransferInfo& info : finished) {
    if (info.id == id) return info;
  }
  return std::nullopt;
}

void LinkState::set_error(const std::string& text) {
  std::lock_guard lock(mu);
  error = text;
}

Expected<DeskOptions, std::string> desk_options(const Args& args, std::filesystem::path save_dir) {
  auto stop_after = number_flag(args, "stop-after", 0, std::numeric_limits<std::int64_t>::max());
  if (!stop_after) return unexpected(stop_after.error());
  DeskOptions options;
  options.save_dir = std::move(save_dir);
  // Presence decides, not the value: the outer dereference yields the optional and the second the
  // number, so "--stop-after 0" still sets a cut.
  if (*stop_after) options.test_cut = device::testing::DataCut{**stop_after};
  return options;
}

namespace {

// The handlers hold only what outlives the session: the shared state, the
// desk (weakly) and the process's output.
struct Handlers {
  std::shared_ptr<LinkState> state;
  std::weak_ptr<TransferDesk> desk;
  tools::Output* out;
  std::function<void()> ring;
  ControlLink::OnOther on_other;
  std::string pc_id;

  void on_message(Envelope envelope) const {
    // Negative numbers are reserved for sync_with_pc. A pong of 0 or more answers a ping typed by
    // the user and goes on to `on_other`.
    if (const auto* pong = std::get_if<Pong>(&envelope.message); pong != nullptr && pong->seq < 0) {
      {
        std::lock_guard lock(state->mu);
        state->pongs.insert(pong->seq);
      }
      state->cv.notify_all();
      return;
    }
    if (auto d = desk.lock(); d && d->on_message(envelope.message)) return;
    if (on_other) on_other(std::move(envelope), *state);
  }

  void on_end(const device::SessionEnd& end) const {
    const bool failed = end.reason == device::SessionEnd::Reason::Failed;
    // Transfers fail first, so whoever wakes on `ended` finds them final.
    if (auto d = desk.lock()) {
      d->session_ended(failed ? "the connection to the PC failed: " + end.detail
                              : std::string("the connection to the PC ended"));
    }
    bool quiet = false;
    {
      std::lock_guard lock(state->mu);
      state->ended = true;
      quiet = state->unpaired;
      // An earlier error is kept, and a failure after an unpair is not an error, because the link
      // was meant to go down.
      if (failed && !state->unpaired && !state->error) state->error = end.detail;
    }
    if (!quiet) out->line(json{{"event", "peer_disconnected"}, {"device_id", pc_id}});
    state->cv.notify_all();
    if (ring) ring();
  }
};

}  // namespace

ControlLink::ControlLink(PeerContext& peer, const Hello& pc_hello, std::optional<DeskOptions> desk, OnOther on_other,
                         std::function<void()> ring)
    : peer_(peer), ring_(std::move(ring)), state_(std::make_shared<LinkState>()) {
  const std::string pc_id = pc_hello.device_id;
  if (desk) {
    device::PcAddress pc{*device::client_context(peer.identity), peer.host, peer.port, pc_id};
    auto state = state_;
    // The desk is made before the session because the handlers need a pointer to it, and attached
    // afterwards because it needs the session.
    desk_ = TransferDesk::create(
        peer.runtime->io().get_executor(), std::move(pc), pc_hello, std::move(*desk),
        [out = &peer.out](const json& j) { out->line(j); },
        [state](const TransferInfo& info) {
          {
            std::lock_guard lock(state->mu);
            state->finished.push_back(info);
          }
          state->cv.notify_all();
        });
  }
  auto handlers = std::make_shared<const Handlers>(Handlers{state_, desk_, &peer.out, ring_, std::move(on_other), pc_id});
  session_ = device::Session::start(
      peer.conn, [handlers](Envelope envelope) { handlers->on_message(std::move(envelope)); },
      [handlers](device::SessionEnd end) { handlers->on_end(end); });
  if (desk_) desk_->attach(session_);
  watch_signals();
}

void ControlLink::watch_signals() {
  signals_.emplace(peer_.runtime->io(), SIGTERM, SIGINT);
  // The wait is armed once, so only the first signal is handled. It captures copies of the state
  // and the callback, not `this`; `ec` is set when end() cancels it.
  signals_->async_wait([state = state_, ring = ring_](std::error_code ec, int) {
    if (ec) return;
    {
      std::lock_guard lock(state->mu);
      state->interrupted = true;
    }
    state->cv.notify_all();
    if (ring) ring();
  });
}

bool ControlLink::sync_with_pc(std::chrono::milliseconds deadline) {
  // Counts down -1, -2, and so on, so a late pong to an earlier sync can't satisfy this one.
  const std::int64_t seq = -(++sync_count_);
  if (!session_->send(Ping{{seq}})) return false;
  std::unique_lock lock(state_->mu);
  // Waking on `ended` avoids sitting out the deadline on a dead session. The pong alone decides
  // the result, so one that came just before the end still counts.
  state_->cv.wait_for(lock, deadline, [&] { return state_->pongs.count(seq) != 0 || state_->ended; });
  return state_->pongs.count(seq) != 0;
}

void ControlLink::end(bool let_unpair_finish) {
  if (!let_unpair_finish) session_->close();
  {
    std::unique_lock lock(state_->mu);
    // When an unpair in flight has not finished in time, the session is closed after all and given
    // a second, equal wait. The mutex is released around close() because the end handler locks it.
    if (!state_->cv.wait_for(lock, kCloseDeadline, [&] { return state_->ended; })) {
      lock.unlock();
      session_->close();
      lock.lock();
      state_->cv.wait_for(lock, kCloseDeadline, [&] { return state_->ended; });
    }
  }
  signals_->cancel();
  peer_.runtime->stop();
}

}  // namespace tavo::peer
