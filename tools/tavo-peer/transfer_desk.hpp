// The device's transfers with one PC, for tavo-peer: offers in both
// directions, their answers on the control session, and the data
// connections that carry the files, resumed after a break. Everything it
// learns is printed as the host's "transfer" events plus "progress" events.
//
// Ownership: shared (std::shared_ptr) by the command that made it and by the
// coroutines it runs; the control session's message handler holds it weakly.
// Thread safety: every public member may be called from any thread; the
// transfer table is guarded by one mutex, never held while printing,
// sending or awaiting.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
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
#include "tavo/file_naming.hpp"
#include "tavo/transfer_info.hpp"
#include "tool_lines.hpp"
#include "transfer.hpp"

namespace tavo::peer {

struct DeskOptions {
  // Where accepted files are saved.
  std::filesystem::path save_dir;
  // Accept every offer from the PC as it arrives.
  bool auto_accept = false;
  // For tests: the first data connection of the process is cut after this
  // many content bytes (DataOptions::stop_after), so resumption can be seen.
  std::optional<std::uint64_t> stop_after;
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
};

// The host's "transfer" event body for a record.
using tools::transfer_json;

class TransferDesk : public std::enable_shared_from_this<TransferDesk> {
 public:
  using Print = std::function<void(const nlohmann::ordered_json&)>;
  // Called once per transfer, when it reaches a final state.
  using Finished = std::function<void(const TransferInfo&)>;

  // `pc` addresses the data connections; `pc_hello` is the PC's hello on the
  // control connection (its id, name and capabilities).
  static std::shared_ptr<TransferDesk> create(asio::any_io_executor ex, device::PcAddress pc, Hello pc_hello,
                                              DeskOptions options, Print print, Finished on_finished) {
    return std::shared_ptr<TransferDesk>(new TransferDesk(std::move(ex), std::move(pc), std::move(pc_hello),
                                                          std::move(options), std::move(print),
                                                          std::move(on_finished)));
  }

  // The control session that carries offers and answers. Messages handed to
  // on_message before this are kept and handled here, in order.
  void attach(std::shared_ptr<device::Session> session) {
    std::unique_lock lock(mu_);
    session_ = std::move(session);
    while (!pending_.empty()) {
      Message m = std::move(pending_.front());
      pending_.pop_front();
      lock.unlock();
      handle(m);
      lock.lock();
    }
    draining_ = false;
  }

  // A message from the control session. Returns whether it was about
  // transfers (offers and answers), which the desk then owns.
  bool on_message(const Message& message) {
    if (!is_transfer_message(message)) return false;
    {
      std::lock_guard lock(mu_);
      if (draining_) {
        pending_.push_back(message);
        return true;
      }
    }
    handle(message);
    return true;
  }

  // Offers local files to the PC; the transfer then runs by itself.
  Expected<std::string, SendError> offer(std::vector<std::filesystem::path> paths) {
    const auto& caps = pc_hello_.capabilities;
    if (std::find(caps.begin(), caps.end(), "file.receive") == caps.end()) return unexpected(SendError::not_reachable());
    auto made = device::offer(std::move(paths));
    if (!made) return unexpected(made.error());
    TransferInfo info = new_info(made->offer, Direction::Outgoing);
    info.total_bytes = made->total_bytes();
    const std::string id = info.id;
    const Message message = made->offer;
    {
      std::lock_guard lock(mu_);
      Outgoing& entry = outgoing_[id];
      entry.offer = std::move(*made);
      entry.progress.info = info;
    }
    // Printed before it is sent, so the PC's answer is always printed after it.
    publish(info);
    if (!send(message)) {
      finish(id, TransferState::Failed, "the connection to the PC ended");
      return unexpected(SendError::not_reachable());
    }
    return id;
  }

  // Answers to an offer from the PC; unknown ids and other states are left alone.
  void accept(const std::string& id) {
    std::shared_ptr<device::IncomingTransfer> transfer;
    TransferInfo info;
    {
      std::lock_guard lock(mu_);
      auto it = incoming_.find(id);
      if (it == incoming_.end() || it->second.progress.info.state != TransferState::Offered) return;
      it->second.progress.info.state = TransferState::Receiving;
      transfer = it->second.transfer;
      info = it->second.progress.info;
    }
    send(FileAccept{{id}});
    publish(info);
    asio::co_spawn(ex_, run_receive(shared_from_this(), id, std::move(transfer)), asio::detached);
  }

  void decline(const std::string& id) {
    {
      std::lock_guard lock(mu_);
      auto it = incoming_.find(id);
      if (it == incoming_.end() || it->second.progress.info.state != TransferState::Offered) return;
    }
    send(FileReject{id, "declined"});
    finish(id, TransferState::Declined);
  }

  // Either direction. An incoming transfer's partial file is deleted once its
  // data connection has stopped.
  void cancel(const std::string& id) {
    {
      std::lock_guard lock(mu_);
      Progress* p = progress_of(id);
      if (p == nullptr || is_final(p->info.state)) return;
    }
    send(Cancel{{id}});
    finish(id, TransferState::Cancelled);
  }

  // The control session ended: nothing can be negotiated or confirmed any
  // more, so every transfer still open fails with `why`.
  void session_ended(const std::string& why) {
    std::vector<std::string> open;
    {
      std::lock_guard lock(mu_);
      for (const auto& [id, e] : outgoing_) {
        if (!is_final(e.progress.info.state)) open.push_back(id);
      }
      for (const auto& [id, e] : incoming_) {
        if (!is_final(e.progress.info.state)) open.push_back(id);
      }
    }
    for (const auto& id : open) finish(id, TransferState::Failed, why);
  }

 private:
  using Clock = std::chrono::steady_clock;

  // A record and the state of its progress events; guarded by mu_.
  struct Progress {
    TransferInfo info;
    bool printed = false;             // a progress event was printed
    std::uint64_t printed_bytes = 0;  // the figure it showed
    Clock::time_point printed_at{};
  };
  struct Outgoing {
    device::OutgoingOffer offer;
    Progress progress;
  };
  struct Incoming {
    std::shared_ptr<device::IncomingTransfer> transfer;  // used by its receive task alone once accepted
    Progress progress;
  };

  TransferDesk(asio::any_io_executor ex, device::PcAddress pc, Hello pc_hello, DeskOptions options, Print print,
               Finished on_finished)
      : ex_(std::move(ex)),
        pc_(std::move(pc)),
        pc_hello_(std::move(pc_hello)),
        options_(std::move(options)),
        print_(std::move(print)),
        on_finished_(std::move(on_finished)) {}

  static bool is_transfer_message(const Message& m) {
    return std::holds_alternative<FileOffer>(m) || std::holds_alternative<FileAccept>(m) ||
           std::holds_alternative<FileReject>(m) || std::holds_alternative<FileComplete>(m) ||
           std::holds_alternative<Cancel>(m);
  }

  static std::string transfer_id_of(const Message& m) {
    if (const auto* a = std::get_if<FileAccept>(&m)) return a->transfer_id;
    if (const auto* r = std::get_if<FileReject>(&m)) return r->transfer_id;
    if (const auto* c = std::get_if<FileComplete>(&m)) return c->transfer_id;
    if (const auto* x = std::get_if<Cancel>(&m)) return x->transfer_id;
    return {};
  }

  TransferInfo new_info(const FileOffer& offer, Direction direction) const {
    TransferInfo info;
    info.id = offer.transfer_id;
    info.peer_id = pc_hello_.device_id;
    info.peer_name = pc_hello_.name;
    for (const FileInfo& f : offer.files) {
      info.names.push_back(direction == Direction::Incoming ? sanitize_file_name(f.name) : f.name);
      info.total_bytes += static_cast<std::uint64_t>(std::max<std::int64_t>(f.size, 0));
    }
    info.direction = direction;
    return info;
  }

  // REQUIRES: mu_ held.
  Progress* progress_of(const std::string& id) {
    if (auto it = outgoing_.find(id); it != outgoing_.end()) return &it->second.progress;
    if (auto it = incoming_.find(id); it != incoming_.end()) return &it->second.progress;
    return nullptr;
  }

  bool is_open(const std::string& id) {
    std::lock_guard lock(mu_);
    Progress* p = progress_of(id);
    return p != nullptr && !is_final(p->info.state);
  }

  bool send(Message message) {
    std::shared_ptr<device::Session> session;
    {
      std::lock_guard lock(mu_);
      session = session_;
    }
    return session && session->send(std::move(message));
  }

  void publish(const TransferInfo& info) {
    print_(nlohmann::ordered_json{{"event", "transfer"}, {"info", transfer_json(info)}});
  }

  void print_progress(const std::string& id, std::uint64_t sent, std::uint64_t total) {
    print_(nlohmann::ordered_json{
        {"event", "progress"}, {"transfer_id", id}, {"sent_bytes", sent}, {"total_bytes", total}});
  }

  // Moves a transfer that is not final into a final state, prints it and
  // reports it; the first final state wins. Returns whether it moved.
  bool finish(const std::string& id, TransferState state, std::string reason = {},
              std::vector<std::filesystem::path> saved = {}) {
    TransferInfo info;
    {
      std::lock_guard lock(mu_);
      Progress* p = progress_of(id);
      if (p == nullptr || is_final(p->info.state)) return false;
      p->info.state = state;
      if (state == TransferState::Failed) p->info.reason = std::move(reason);
      if (state == TransferState::Completed) {
        p->info.sent_bytes = p->info.total_bytes;
        if (!saved.empty()) p->info.saved_paths = std::move(saved);
      }
      info = p->info;
    }
    // The final figure goes out before the final state, which may end the process.
    if (state == TransferState::Completed) final_progress(id);
    publish(info);
    if (on_finished_) on_finished_(info);
    return true;
  }

  // Sets a state that is not final on an open transfer and prints it when it changed.
  void set_state(const std::string& id, TransferState state) {
    TransferInfo info;
    {
      std::lock_guard lock(mu_);
      Progress* p = progress_of(id);
      if (p == nullptr || is_final(p->info.state) || p->info.state == state) return;
      p->info.state = state;
      info = p->info;
    }
    publish(info);
  }

  // The data connection's figure: a state change back from Interrupted is
  // printed at once, byte counts at most once per interval.
  void on_progress(const std::string& id, std::uint64_t transferred, std::uint64_t total, TransferState running) {
    std::optional<TransferInfo> resumed;
    bool print = false;
    {
      std::lock_guard lock(mu_);
      Progress* p = progress_of(id);
      if (p == nullptr || is_final(p->info.state)) return;
      p->info.sent_bytes = transferred;
      if (p->info.state != running) {
        p->info.state = running;
        resumed = p->info;
      }
      const auto now = Clock::now();
      if (!p->printed || (transferred != p->printed_bytes && now - p->printed_at >= options_.progress_interval)) {
        p->printed = true;
        p->printed_bytes = transferred;
        p->printed_at = now;
        print = true;
      }
    }
    if (resumed) publish(*resumed);
    if (print) print_progress(id, transferred, total);
  }

  // The last figure, unless it was the last one printed.
  void final_progress(const std::string& id) {
    std::uint64_t total = 0;
    {
      std::lock_guard lock(mu_);
      Progress* p = progress_of(id);
      if (p == nullptr) return;
      total = p->info.total_bytes;
      if (p->printed && p->printed_bytes == total) return;
      p->printed = true;
      p->printed_bytes = total;
      p->printed_at = Clock::now();
    }
    print_progress(id, total, total);
  }

  device::DataOptions data_options() {
    device::DataOptions o;
    o.progress_interval = Clock::duration::zero();  // throttled here, across reconnections
    o.idle_timeout = options_.data_idle_timeout;
    if (options_.stop_after && !stop_used_.exchange(true)) o.stop_after = options_.stop_after;
    return o;
  }

  void handle(const Message& message) {
    if (const auto* offer = std::get_if<FileOffer>(&message)) {
      on_offer(*offer);
      return;
    }
    const std::string id = transfer_id_of(message);
    bool outgoing = false;
    bool incoming = false;
    {
      std::lock_guard lock(mu_);
      outgoing = outgoing_.count(id) != 0;
      incoming = incoming_.count(id) != 0;
    }
    if (outgoing) {
      auto news = device::transfer_news(message, id);
      if (!news) return;
      switch (news->kind) {
        case device::TransferNews::Kind::Accepted: {
          bool start = false;
          {
            std::lock_guard lock(mu_);
            Progress& p = outgoing_[id].progress;
            start = p.info.state == TransferState::Offered;
          }
          if (start) {
            set_state(id, TransferState::Sending);
            asio::co_spawn(ex_, run_send(shared_from_this(), id), asio::detached);
          }
          break;
        }
        case device::TransferNews::Kind::Declined:
          finish(id, TransferState::Declined);
          break;
        case device::TransferNews::Kind::Completed:
          finish(id, TransferState::Completed);
          break;
        case device::TransferNews::Kind::Failed:
          finish(id, TransferState::Failed, news->text);
          break;
        case device::TransferNews::Kind::Cancelled:
          finish(id, TransferState::Cancelled);
          break;
      }
    } else if (incoming && std::holds_alternative<Cancel>(message)) {
      // The receive task sees the final state when the PC stops the data
      // connection, and deletes the partial file.
      finish(id, TransferState::Cancelled);
    }
  }

  void on_offer(const FileOffer& offer) {
    auto made = device::IncomingTransfer::from_offer(offer, options_.save_dir);
    bool known = false;
    {
      std::lock_guard lock(mu_);
      known = outgoing_.count(offer.transfer_id) != 0 || incoming_.count(offer.transfer_id) != 0;
    }
    if (!made || known) {
      send(FileReject{offer.transfer_id, "invalid_offer"});
      return;
    }
    TransferInfo info = new_info(offer, Direction::Incoming);
    {
      std::lock_guard lock(mu_);
      Incoming& entry = incoming_[offer.transfer_id];
      entry.transfer = std::make_shared<device::IncomingTransfer>(std::move(*made));
      entry.progress.info = info;
    }
    publish(info);
    if (options_.auto_accept) accept(offer.transfer_id);
  }

  asio::awaitable<void> pause(std::chrono::milliseconds how_long) {
    asio::steady_timer timer(ex_, how_long);
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }

  std::chrono::milliseconds retry_delay(int attempt) const {
    return options_.retry_delay * (1 << std::min(attempt - 1, 10));
  }

  static asio::awaitable<void> run_send(std::shared_ptr<TransferDesk> self, std::string id) {
    device::OutgoingOffer offer;
    {
      std::lock_guard lock(self->mu_);
      offer = self->outgoing_[id].offer;
    }
    auto progress = [self, id](std::uint64_t done, std::uint64_t total) {
      self->on_progress(id, done, total, TransferState::Sending);
    };
    for (int attempt = 1;; ++attempt) {
      if (!self->is_open(id)) co_return;
      auto sent = co_await device::send_data(self->pc_, offer, self->data_options(), progress);
      if (sent) {
        self->final_progress(id);
        // The PC's file_complete ends it; this only catches a PC that never answers.
        co_await self->pause(self->options_.confirm_timeout);
        self->finish(id, TransferState::Failed, "No confirmation from the PC");
        co_return;
      }
      if (!sent.error().resumable()) {
        // A local file changed: the PC is told, so it drops what it has.
        if (self->finish(id, TransferState::Failed, sent.error().text)) self->send(Cancel{{id}});
        co_return;
      }
      if (!self->is_open(id)) co_return;
      if (attempt >= self->options_.max_attempts) {
        if (self->finish(id, TransferState::Failed, "Transfer interrupted: " + sent.error().text)) {
          self->send(Cancel{{id}});
        }
        co_return;
      }
      self->set_state(id, TransferState::Interrupted);
      co_await self->pause(self->retry_delay(attempt));
    }
  }

  static asio::awaitable<void> run_receive(std::shared_ptr<TransferDesk> self, std::string id,
                                           std::shared_ptr<device::IncomingTransfer> transfer) {
    auto progress = [self, id](std::uint64_t done, std::uint64_t total) {
      self->on_progress(id, done, total, TransferState::Receiving);
    };
    for (int attempt = 1;; ++attempt) {
      if (!self->is_open(id)) break;
      auto received = co_await transfer->receive_data(self->pc_, self->data_options(), progress);
      if (received) {
        self->final_progress(id);
        // The PC learns first, so a caller that stops at the event has told it.
        if (auto done = transfer->completion()) self->send(*done);
        self->finish(id, TransferState::Completed, {}, *received);
        co_return;
      }
      if (!received.error().resumable()) {
        if (auto failed = transfer->completion()) self->send(*failed);
        self->finish(id, TransferState::Failed, received.error().text);
        co_return;
      }
      if (!self->is_open(id)) break;
      if (attempt >= self->options_.max_attempts) {
        if (self->finish(id, TransferState::Failed, "Transfer interrupted: " + received.error().text)) {
          self->send(Cancel{{id}});
        }
        break;
      }
      self->set_state(id, TransferState::Interrupted);
      co_await self->pause(self->retry_delay(attempt));
    }
    // Cancelled, failed elsewhere or given up: the partial file goes.
    transfer->abandon();
  }

  const asio::any_io_executor ex_;
  const device::PcAddress pc_;
  const Hello pc_hello_;
  const DeskOptions options_;
  const Print print_;
  const Finished on_finished_;
  std::atomic<bool> stop_used_{false};

  std::mutex mu_;
  std::shared_ptr<device::Session> session_;   // guarded by mu_
  bool draining_ = true;                       // guarded by mu_; until attach() has run
  std::deque<Message> pending_;                // guarded by mu_
  std::map<std::string, Outgoing> outgoing_;   // guarded by mu_
  std::map<std::string, Incoming> incoming_;   // guarded by mu_
};

}  // namespace tavo::peer
