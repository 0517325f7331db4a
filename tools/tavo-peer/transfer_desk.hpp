// The device's transfers with one PC, for tavo-peer: offers in both
// directions, their answers on the control session, and the data
// connections that carry the files, resumed after a break. Everything it
// learns is printed as the host's "transfer" events plus "progress" events.
//
// Each transfer is a core TransferRecord, so it follows the core's rules: the
// first final state wins, and nothing is published after it.
//
// Ownership: shared (std::shared_ptr) by the command that made it and by the
// coroutines it runs; the control session's message handler holds it weakly.
// Thread safety: every public member may be called from any thread; the
// transfer table is guarded by one mutex, never held while printing,
// sending or awaiting.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "session.hpp"
#include "tavo/transfer_record.hpp"
#include "testing.hpp"
#include "transfer.hpp"

namespace tavo::peer {

struct DeskOptions {
  // Where accepted files are saved.
  std::filesystem::path save_dir;
  // Accept every offer from the PC as it arrives.
  bool auto_accept = false;
  // At most one progress event per transfer per interval, plus the last.
  std::chrono::milliseconds progress_interval{100};
  // Data connections tried per transfer before it is given up, and the wait
  // before the second one, doubled for each next one: the PC refuses a new
  // data connection until it has noticed that the old one broke.
  int max_attempts = 6;
  std::chrono::milliseconds retry_delay{200};
  // After the last byte was sent: how long the PC may take to confirm.
  std::chrono::milliseconds confirm_timeout{60'000};
  // A data connection that moves nothing for this long is closed (and retried).
  std::chrono::milliseconds data_idle_timeout{30'000};
  // Test seam (tavo-peer --stop-after): the desk's first data connection is
  // cut this way, so resumption can be seen. Never set in use.
  std::optional<device::testing::DataCut> test_cut;
};

class TransferDesk : public std::enable_shared_from_this<TransferDesk> {
 public:
  using Print = std::function<void(const nlohmann::ordered_json&)>;
  // Called once per transfer, when it reaches a final state, after its line.
  using Finished = std::function<void(const TransferInfo&)>;

  // `pc` addresses the data connections; `pc_hello` is the PC's hello on the
  // control connection (its id, name and capabilities).
  static std::shared_ptr<TransferDesk> create(asio::any_io_executor ex, device::PcAddress pc, Hello pc_hello,
                                              DeskOptions options, Print print, Finished on_finished);

  // The control session that carries offers and answers. Messages handed to
  // on_message before this are kept and handled here, in order.
  void attach(std::shared_ptr<device::Session> session);

  // A message from the control session. Returns whether it was about
  // transfers (offers and answers), which the desk then owns.
  bool on_message(const Message& message);

  // Offers local files to the PC; the transfer then runs by itself.
  Expected<std::string, SendError> offer(std::vector<std::filesystem::path> paths);

  // Answers to an offer from the PC; unknown ids and other states are left alone.
  void accept(const std::string& id);
  void decline(const std::string& id);

  // Either direction. An incoming transfer's partial file is deleted once its
  // data connection has stopped.
  void cancel(const std::string& id);

  // The control session ended: nothing can be negotiated or confirmed any
  // more, so every transfer still open fails with `why`.
  void session_ended(const std::string& why);

 private:
  using Clock = std::chrono::steady_clock;

  // One transfer: its record and what its progress lines showed.
  struct Entry {
    std::shared_ptr<TransferRecord> record;
    std::optional<device::OutgoingOffer> outgoing;       // set for an offer of ours
    std::shared_ptr<device::IncomingTransfer> incoming;  // set for the PC's; used by its receive task once accepted
    bool printed = false;                                // a progress event was printed
    std::uint64_t printed_bytes = 0;                     // the figure it showed
    Clock::time_point printed_at{};
  };

  TransferDesk(asio::any_io_executor ex, device::PcAddress pc, Hello pc_hello, DeskOptions options, Print print,
               Finished on_finished);

  std::shared_ptr<TransferRecord> record_of(const std::string& id);
  bool is_open(const std::string& id);
  bool send(Message message);
  std::shared_ptr<TransferRecord> new_record(const FileOffer& offer, Direction direction);

  // Publishes the record by the core's rules and prints what was published.
  void publish(const std::shared_ptr<TransferRecord>& record);
  void print_published();
  void print_progress(const std::string& id, std::uint64_t sent, std::uint64_t total);

  // Moves an open transfer into a final state and prints it; the first final
  // state wins. Returns whether it moved.
  bool finish(const std::string& id, TransferState state, std::string reason = {},
              std::vector<std::filesystem::path> saved = {});
  // Moves an open transfer from Offered to `state` (accepted); false when it
  // was not Offered.
  bool start(const std::string& id, TransferState state);
  // Sets a state that is not final on an open transfer and prints it when it changed.
  void set_state(const std::string& id, TransferState state);
  void on_progress(const std::string& id, std::uint64_t transferred, std::uint64_t total, TransferState running);
  void final_progress(const std::string& id);

  void handle(const Message& message);
  void on_news(const std::string& id, const device::TransferNews& news);
  void on_offer(const FileOffer& offer);

  device::DataOptions data_options() const;
  // The test seam's cut, for the first data connection only.
  std::optional<device::testing::DataCut> take_test_cut();
  asio::awaitable<void> pause(std::chrono::milliseconds how_long);
  // After data connection `attempt` broke with a resumable `error`: marks the
  // transfer Interrupted and waits before the next attempt, or gives it up
  // (telling the PC) after the last. Returns whether to try again.
  // REQUIRES: called by the transfer's own send or receive task.
  asio::awaitable<bool> retry_after(const std::string& id, int attempt, const device::DataError& error);
  static asio::awaitable<void> run_send(std::shared_ptr<TransferDesk> self, std::string id);
  static asio::awaitable<void> run_receive(std::shared_ptr<TransferDesk> self, std::string id,
                                           std::shared_ptr<device::IncomingTransfer> transfer);

  const asio::any_io_executor ex_;
  const device::PcAddress pc_;
  const Hello pc_hello_;
  const DeskOptions options_;
  const Print print_;
  const Finished on_finished_;
  std::atomic<bool> cut_used_{false};

  // What the records publish, printed in the order published.
  EventSender published_in_;
  std::mutex print_mu_;
  EventReceiver published_;  // guarded by print_mu_

  std::mutex mu_;
  std::shared_ptr<device::Session> session_;  // guarded by mu_
  bool draining_ = true;                      // guarded by mu_; until attach() has run
  std::deque<Message> pending_;               // guarded by mu_
  std::map<std::string, Entry> transfers_;    // guarded by mu_
};

}  // namespace tavo::peer
