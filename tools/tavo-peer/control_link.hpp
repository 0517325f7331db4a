// The control session of clip, send, receive and connect: the session on the
// open control connection, the transfer desk beside it, and the state the
// command's thread waits on while it runs.
//
// Ownership: a ControlLink is owned by its command and borrows the
// PeerContext, which outlives it. The LinkState is shared with the
// session's handlers on the runtime thread.
// Thread safety: the members are called from the command's thread; the
// handlers run on the runtime thread and write the LinkState under its mutex.
#pragma once

#include <asio/signal_set.hpp>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "peer_context.hpp"
#include "session.hpp"
#include "tavo/transfer_info.hpp"
#include "transfer_desk.hpp"

namespace tavo::peer {

// What the command's thread waits for while a control session runs; written
// on the runtime thread.
struct LinkState {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;                  // guarded by mu
  bool unpaired = false;               // guarded by mu; no peer_disconnected then
  bool interrupted = false;            // guarded by mu; SIGINT or SIGTERM
  std::optional<std::string> error;    // guarded by mu
  std::set<std::int64_t> pongs;        // guarded by mu; answers to sync pings
  std::vector<TransferInfo> finished;  // guarded by mu; transfers that reached a final state, in order

  // REQUIRES: mu held.
  std::optional<TransferInfo> find_finished(const std::string& id) const;
  // Locks mu and sets `error`.
  void set_error(const std::string& text);
};

// The desk of send, receive and connect, saving into `save_dir`, with the
// test seam's --stop-after when given (DeskOptions::test_cut).
Expected<DeskOptions, std::string> desk_options(const Args& args, std::filesystem::path save_dir);

class ControlLink {
 public:
  // Every message that is neither about transfers nor an answer to a sync
  // ping; runs on the runtime thread.
  using OnOther = std::function<void(Envelope, LinkState&)>;

  // Starts the session on peer.conn. With `desk`, offers and answers go to a
  // TransferDesk; every other message but the answers to sync pings goes to
  // `on_other`. `ring` wakes a command loop waiting on a pipe when the
  // session ends or a signal arrives.
  // REQUIRES: peer.conn is open and its hello exchange is done.
  ControlLink(PeerContext& peer, const Hello& pc_hello, std::optional<DeskOptions> desk, OnOther on_other,
              std::function<void()> ring = {});
  ControlLink(const ControlLink&) = delete;
  ControlLink& operator=(const ControlLink&) = delete;

  LinkState& state() { return *state_; }
  device::Session& session() { return *session_; }
  // REQUIRES: made with DeskOptions.
  TransferDesk& desk() { return *desk_; }

  // Pings the PC and waits for its pong: everything queued before has then
  // been read and handled by the PC.
  bool sync_with_pc(std::chrono::milliseconds deadline);

  // Closes the session (a no-op once it ended), waits for its end and stops
  // the runtime. `let_unpair_finish`: an unpair in flight is written first.
  void end(bool let_unpair_finish = false);

 private:
  void watch_signals();

  PeerContext& peer_;
  std::function<void()> ring_;
  std::shared_ptr<LinkState> state_;
  std::shared_ptr<TransferDesk> desk_;
  std::shared_ptr<device::Session> session_;
  std::optional<asio::signal_set> signals_;
  std::int64_t sync_count_ = 0;
};

}  // namespace tavo::peer
