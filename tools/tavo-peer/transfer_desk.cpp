/*
 * Runs file transfers in both directions with one PC: offers and answers travel on the control
 * session, the bytes on separate data connections driven by run_send() and run_receive(). Control
 * messages enter through on_message() and are sorted by handle(). These, the public calls and the
 * coroutines meet in one transfer table, where start() lets a single answer begin a transfer and
 * finish() lets a single final state end it. State changes are printed by way of the record and
 * the event channel, progress lines directly. attach() has to come before offer(), because send()
 * fails without a session.
 */
#include "transfer_desk.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>

#include "tavo/file_naming.hpp"
#include "tool_lines.hpp"

namespace tavo::peer {

namespace fs = std::filesystem;

namespace {

bool is_transfer_message(const Message& m) {
  return std::holds_alternative<FileOffer>(m) || std::holds_alternative<FileAccept>(m) ||
         std::holds_alternative<FileReject>(m) || std::holds_alternative<FileComplete>(m) ||
         std::holds_alternative<Cancel>(m);
}

// An offer is not looked up here, since handle() takes offers out before it asks for an id.
std::string transfer_id_of(const Message& m) {
  if (const auto* a = std::get_if<FileAccept>(&m)) return a->transfer_id;
  if (const auto* r = std::get_if<FileReject>(&m)) return r->transfer_id;
  if (const auto* c = std::get_if<FileComplete>(&m)) return c->transfer_id;
  if (const auto* x = std::get_if<Cancel>(&m)) return x->transfer_id;
  return {};
}

}  // namespace

std::shared_ptr<TransferDesk> TransferDesk::create(asio::any_io_executor ex, device::PcAddress pc, Hello pc_hello,
                                                   DeskOptions options, Print print, Finished on_finished) {
  // The constructor is private, which rules out make_shared. The object must live in a shared_ptr
  // because accept() and on_news() call shared_from_this().
  return std::shared_ptr<TransferDesk>(new TransferDesk(std::move(ex), std::move(pc), std::move(pc_hello),
                                                        std::move(options), std::move(print), std::move(on_finished)));
}

TransferDesk::TransferDesk(asio::any_io_executor ex, device::PcAddress pc, Hello pc_hello, DeskOptions options,
                           Print print, Finished on_finished)
    : ex_(std::move(ex)),
      pc_(std::move(pc)),
      pc_hello_(std::move(pc_hello)),
      options_(std::move(options)),
      print_(std::move(print)),
      on_finished_(std::move(on_finished)) {
  // One channel serves all records: each gets a copy of the sending end in new_record(), and
  // print_published() drains the other, so lines of different transfers keep their order too.
  auto [in, out] = make_channel<Event>();
  published_in_ = std::move(in);
  published_ = std::move(out);
}

void TransferDesk::attach(std::shared_ptr<device::Session> session) {
  std::unique_lock lock(mu_);
  session_ = std::move(session);
  // handle() takes mu_ itself, so the lock is dropped around it. draining_ stays true meanwhile: a
  // message that arrives during the loop joins the back of the queue instead of overtaking older
  // ones. It is cleared under the same lock that found the queue empty, so no message is left
  // behind.
  while (!pending_.empty()) {
    Message m = std::move(pending_.front());
    pending_.pop_front();
    lock.unlock();
    handle(m);
    lock.lock();
  }
  draining_ = false;
}

bool TransferDesk::on_message(const Message& message) {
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

Expected<std::string, SendError> TransferDesk::offer(std::vector<fs::path> paths) {
  const auto& caps = pc_hello_.capabilities;
  // A PC that does not announce file.receive is reported as not reachable, before any file is
  // looked at or a transfer is created.
  if (std::find(caps.begin(), caps.end(), "file.receive") == caps.end()) return unexpected(SendError::not_reachable());
  auto made = device::offer(std::move(paths));
  if (!made) return unexpected(made.error());
  auto record = new_record(made->offer, Direction::Outgoing);
  const std::string id = made->offer.transfer_id;
  // A copy, because *made moves into the table below while the message is sent only after the lock
  // is released.
  const Message message = made->offer;
  {
    std::lock_guard lock(mu_);
    Entry& entry = transfers_[id];
    entry.record = record;
    entry.outgoing = std::move(*made);
  }
  // Printed before it is sent, so the PC's answer is always printed after it.
  publish(record);
  // The entry stays in the table and its Failed line is printed, so the caller gets an error and
  // the output still shows how the transfer ended.
  if (!send(message)) {
    finish(id, TransferState::Failed, "the connection to the PC ended");
    return unexpected(SendError::not_reachable());
  }
  return id;
}

void TransferDesk::accept(const std::string& id) {
  std::shared_ptr<device::IncomingTransfer> transfer;
  {
    std::lock_guard lock(mu_);
    auto it = transfers_.find(id);
    if (it == transfers_.end() || !it->second.incoming) return;
    transfer = it->second.incoming;
  }
  // Only one caller gets past this for a given offer, so a second accept() sends no second
  // FileAccept and starts no second receive task.
  if (!start(id, TransferState::Receiving)) return;
  send(FileAccept{{id}});
  publish(record_of(id));
  // The shared pointer keeps the desk alive until the coroutine ends, even if the command has let
  // go of it.
  asio::co_spawn(ex_, run_receive(shared_from_this(), id, std::move(transfer)), asio::detached);
}

void TransferDesk::decline(const std::string& id) {
  auto record = record_of(id);
  const bool offered_to_us = record && record->read([](const TransferInfo& i) {
    return i.direction == Direction::Incoming && i.state == TransferState::Offered;
  });
  if (!offered_to_us) return;
  send(FileReject{id, "declined"});
  finish(id, TransferState::Declined);
}

void TransferDesk::cancel(const std::string& id) {
  // Works before the answer, while running and while Interrupted. The coroutine is not stopped
  // from here: it finds the transfer closed through is_open() before its next attempt.
  if (!is_open(id)) return;
  send(Cancel{{id}});
  finish(id, TransferState::Cancelled);
}

void TransferDesk::session_ended(const std::string& why) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    // The ids are copied first because finish() locks mu_ again through record_of().
    for (const auto& [id, entry] : transfers_) ids.push_back(id);
  }
  // finish() leaves the final ones alone.
  for (const auto& id : ids) finish(id, TransferState::Failed, why);
}

std::shared_ptr<TransferRecord> TransferDesk::record_of(const std::string& id) {
  // Entries are never erased, so a finished id still finds its record. That makes late messages
  // harmless no-ops in finish() and lets on_offer() recognise an id that was used before.
  std::lock_guard lock(mu_);
  auto it = transfers_.find(id);
  return it == transfers_.end() ? nullptr : it->second.record;
}

bool TransferDesk::is_open(const std::string& id) {
  auto record = record_of(id);
  return record && !record->read([](const TransferInfo& i) { return is_final(i.state); });
}

bool TransferDesk::send(Message message) {
  std::shared_ptr<device::Session> session;
  {
    std::lock_guard lock(mu_);
    // Copied out so that mu_ is not held during the send. The result is false before attach() as
    // well as when the session does not take the message.
    session = session_;
  }
  return session && session->send(std::move(message));
}

std::shared_ptr<TransferRecord> TransferDesk::new_record(const FileOffer& offer, Direction direction) {
  TransferInfo info;
  info.id = offer.transfer_id;
  info.peer_id = pc_hello_.device_id;
  info.peer_name = pc_hello_.name;
  for (const FileInfo& f : offer.files) {
    // Names from the PC are sanitized before they are shown; our own are kept as they are.
    info.names.push_back(direction == Direction::Incoming ? sanitize_file_name(f.name) : f.name);
    // A negative size counts as 0: sizes 500 and -1 give 500, where a plain cast would wrap -1 to
    // a huge number.
    info.total_bytes += static_cast<std::uint64_t>(std::max<std::int64_t>(f.size, 0));
  }
  info.direction = direction;
  // No delayed publications: every publication here is forced.
  return std::make_shared<TransferRecord>(std::move(info), published_in_, asio::any_io_executor());
}

void TransferDesk::publish(const std::shared_ptr<TransferRecord>& record) {
  if (!record) return;
  emit_transfer(record, /*forced=*/true);
  print_published();
}

void TransferDesk::print_published() {
  // Whoever drains prints every line published so far, in order: once this
  // returns, the caller's own publication is on stdout.
  std::lock_guard lock(print_mu_);
  while (auto event = published_.try_receive()) {
    if (const auto* t = std::get_if<event::Transfer>(&*event)) {
      print_(nlohmann::ordered_json{{"event", "transfer"}, {"info", tools::transfer_json(t->info)}});
    }
  }
}

void TransferDesk::print_progress(const std::string& id, std::uint64_t sent, std::uint64_t total) {
  print_(nlohmann::ordered_json{{"event", "progress"}, {"transfer_id", id}, {"sent_bytes", sent}, {"total_bytes", total}});
}

bool TransferDesk::finish(const std::string& id, TransferState state, std::string reason,
                          std::vector<fs::path> saved) {
  auto record = record_of(id);
  if (!record) return false;
  if (state == TransferState::Completed) {
    // Before the state, so whoever publishes it publishes these too.
    record->update([&](TransferInfo& i) {
      // A completion that comes too late must not rewrite the figures of a transfer that was
      // already cancelled or failed.
      if (is_final(i.state)) return;
      i.sent_bytes = i.total_bytes;
      if (!saved.empty()) i.saved_paths = std::move(saved);
    });
  }
  // This decides between competing endings, such as a cancel and a completion. The loser returns
  // false, prints nothing and does not call on_finished_; callers also use the result to decide
  // whether the PC still needs a Cancel.
  if (!record->finish(state, std::move(reason))) return false;
  // The final figure goes out before the final state, which may end the process.
  if (state == TransferState::Completed) final_progress(id);
  publish(record);
  if (on_finished_) on_finished_(record->snapshot());
  return true;
}

bool TransferDesk::start(const std::string& id, TransferState state) {
  // Under mu_, so two answers to one offer start it once.
  std::lock_guard lock(mu_);
  auto it = transfers_.find(id);
  if (it == transfers_.end()) return false;
  TransferRecord& record = *it->second.record;
  // Nothing is printed here because mu_ is held; the callers publish the new state afterwards.
  return record.read([](const TransferInfo& i) { return i.state == TransferState::Offered; }) &&
         record.set_state(state);
}

void TransferDesk::set_state(const std::string& id, TransferState state) {
  auto record = record_of(id);
  // Setting the same state again prints no second line.
  if (!record || record->read([&](const TransferInfo& i) { return i.state == state; })) return;
  if (record->set_state(state)) publish(record);
}

// The data connection's figure: a state change back from Interrupted is
// printed at once, byte counts at most once per interval.
void TransferDesk::on_progress(const std::string& id, std::uint64_t transferred, std::uint64_t total,
                               TransferState running) {
  auto record = record_of(id);
  if (!record) return;
  // Three outcomes: empty when the transfer is already final and the figure is dropped, true when
  // the state differs from the running one, as after Interrupted, and false for an ordinary
  // update.
  const auto resumed = record->update([&](TransferInfo& i) -> std::optional<bool> {
    if (is_final(i.state)) return std::nullopt;
    i.sent_bytes = transferred;
    return i.state != running;
  });
  if (!resumed) return;
  if (*resumed && record->set_state(running)) publish(record);
  bool print = false;
  {
    std::lock_guard lock(mu_);
    Entry& e = transfers_[id];
    const auto now = Clock::now();
    // The first figure is printed at once, later ones only if they changed and the interval has
    // passed. With 100 ms, new figures at 0, 40 and 120 ms print the first and the third. The
    // marks live in the entry, so a reconnection does not reset them.
    if (!e.printed || (transferred != e.printed_bytes && now - e.printed_at >= options_.progress_interval)) {
      e.printed = true;
      e.printed_bytes = transferred;
      e.printed_at = now;
      print = true;
    }
  }
  if (print) print_progress(id, transferred, total);
}

// The last figure, unless it was the last one printed.
void TransferDesk::final_progress(const std::string& id) {
  auto record = record_of(id);
  if (!record) return;
  const std::uint64_t total = record->read([](const TransferInfo& i) { return i.total_bytes; });
  {
    std::lock_guard lock(mu_);
    Entry& e = transfers_[id];
    // Called when the last byte has moved and again from finish(). With a total of 5000, the first
    // call prints 5000 of 5000 and the second finds that figure already printed. The interval does
    // not apply here.
    if (e.printed && e.printed_bytes == total) return;
    e.printed = true;
    e.printed_bytes = total;
    e.printed_at = Clock::now();
  }
  print_progress(id, total, total);
}

void TransferDesk::handle(const Message& message) {
  if (const auto* offer = std::get_if<FileOffer>(&message)) {
    on_offer(*offer);
    return;
  }
  const std::string id = transfer_id_of(message);
  bool outgoing = false;
  bool incoming = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = transfers_.find(id); it != transfers_.end()) {
      // An entry has one of the two set, which tells the direction. An unknown id leaves both
      // false and the message is ignored.
      outgoing = it->second.outgoing.has_value();
      incoming = it->second.incoming != nullptr;
    }
  }
  if (outgoing) {
    if (auto news = device::transfer_news(message, id)) on_news(id, *news);
  } else if (incoming && std::holds_alternative<Cancel>(message)) {
    // The receive task sees the final state when the PC stops the data
    // connection, and deletes the partial file.
    finish(id, TransferState::Cancelled);
  }
}

// The PC's word on an offer of ours.
void TransferDesk::on_news(const std::string& id, const device::TransferNews& news) {
  switch (news.kind) {
    case device::TransferNews::Kind::Accepted:
      // A repeated accept finds the state no longer Offered, so it cannot start a second send
      // task.
      if (start(id, TransferState::Sending)) {
        publish(record_of(id));
        asio::co_spawn(ex_, run_send(shared_from_this(), id), asio::detached);
      }
      break;
    case device::TransferNews::Kind::Declined:
      finish(id, TransferState::Declined);
      break;
    case device::TransferNews::Kind::Completed:
      // Usually arrives while run_send() waits for the confirmation; its own finish() then has no
      // effect.
      finish(id, TransferState::Completed);
      break;
    case device::TransferNews::Kind::Failed:
      finish(id, TransferState::Failed, news.text);
      break;
    case device::TransferNews::Kind::Cancelled:
      finish(id, TransferState::Cancelled);
      break;
  }
}

void TransferDesk::on_offer(const FileOffer& offer) {
  auto made = device::IncomingTransfer::from_offer(offer, options_.save_dir);
  // A reused id is turned down like a malformed offer. Taking it would replace the entry of a
  // transfer that may still be running.
  if (!made || record_of(offer.transfer_id)) {
    send(FileReject{offer.transfer_id, "invalid_offer"});
    return;
  }
  auto record = new_record(offer, Direction::Incoming);
  {
    std::lock_guard lock(mu_);
    Entry& entry = transfers_[offer.transfer_id];
    entry.record = record;
    // Shared, because the receive task goes on using it after mu_ has been released.
    entry.incoming = std::make_shared<device::IncomingTransfer>(std::move(*made));
  }
  publish(record);
  if (options_.auto_accept) accept(offer.transfer_id);
}

device::DataOptions TransferDesk::data_options() const {
  device::DataOptions o;
  o.progress_interval = Clock::duration::zero();  // throttled here, across reconnections
  o.idle_timeout = options_.data_idle_timeout;
  return o;
}

std::optional<device::testing::DataCut> TransferDesk::take_test_cut() {
  // The cut is used once per desk, not per transfer: exchange() returns false only to the first
  // caller. Without a configured cut the flag is not touched.
  if (!options_.test_cut || cut_used_.exchange(true)) return std::nullopt;
  return options_.test_cut;
}

asio::awaitable<void> TransferDesk::pause(std::chrono::milliseconds how_long) {
  asio::steady_timer timer(ex_, how_long);
  // as_tuple turns a timer error into a value, which is dropped, instead of an exception in the
  // coroutine.
  co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

asio::awaitable<bool> TransferDesk::retry_after(const std::string& id, int attempt, const device::DataError& error) {
  if (!is_open(id)) co_return false;
  // attempt counts from 1, so with the default of 6 the sixth break gives up after five waits.
  if (attempt >= options_.max_attempts) {
    // Cancel goes out only if this call ended the transfer; otherwise another path has already
    // closed it.
    if (finish(id, TransferState::Failed, "Transfer interrupted: " + error.text)) send(Cancel{{id}});
    co_return false;
  }
  set_state(id, TransferState::Interrupted);
  // The PC refuses a new data connection until it has noticed that the old
  // one broke: wait longer after each try.
  asio::steady_timer timer(ex_, options_.retry_delay * (1 << std::min(attempt - 1, 10)));
  co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  // True even if the transfer was closed during the wait; the callers test is_open() at the top of
  // their loops.
  co_return true;
}

asio::awaitable<void> TransferDesk::run_send(std::shared_ptr<TransferDesk> self, std::string id) {
  device::OutgoingOffer offer;
  {
    std::lock_guard lock(self->mu_);
    // Copied out of the table, so that nothing guarded by mu_ is used across the awaits below.
    offer = *self->transfers_[id].outgoing;
  }
  auto progress = [self, id](std::uint64_t done, std::uint64_t total) {
    self->on_progress(id, done, total, TransferState::Sending);
  };
  for (int attempt = 1;; ++attempt) {
    if (!self->is_open(id)) co_return;
    Expected<void, device::DataError> sent;
    if (auto cut = self->take_test_cut()) {
      sent = co_await device::testing::send_data(self->pc_, offer, *cut, self->data_options(), progress);
    } else {
      sent = co_await device::send_data(self->pc_, offer, self->data_options(), progress);
    }
    if (sent) {
      self->final_progress(id);
      // The PC's file_complete ends it; this only catches a PC that never answers.
      co_await self->pause(self->options_.confirm_timeout);
      // Has no effect if the PC's answer has already put the transfer into a final state.
      self->finish(id, TransferState::Failed, "No confirmation from the PC");
      co_return;
    }
    if (!sent.error().resumable()) {
      // A local file changed: the PC is told, so it drops what it has.
      if (self->finish(id, TransferState::Failed, sent.error().text)) self->send(Cancel{{id}});
      co_return;
    }
    const bool again = co_await self->retry_after(id, attempt, sent.error());
    if (!again) co_return;
  }
}

asio::awaitable<void> TransferDesk::run_receive(std::shared_ptr<TransferDesk> self, std::string id,
                                                std::shared_ptr<device::IncomingTransfer> transfer) {
  auto progress = [self, id](std::uint64_t done, std::uint64_t total) {
    self->on_progress(id, done, total, TransferState::Receiving);
  };
  for (int attempt = 1;; ++attempt) {
    // Leaves by break, not co_return, so that abandon() below the loop runs. By then no
    // receive_data() call is in progress that could still be writing the partial file.
    if (!self->is_open(id)) break;
    Expected<std::vector<fs::path>, device::DataError> received;
    if (auto cut = self->take_test_cut()) {
      received = co_await device::testing::receive_data(*transfer, self->pc_, *cut, self->data_options(), progress);
    } else {
      received = co_await transfer->receive_data(self->pc_, self->data_options(), progress);
    }
    if (received) {
      self->final_progress(id);
      // The PC learns first, so a caller that stops at the event has told it.
      if (auto done = transfer->completion()) self->send(*done);
      self->finish(id, TransferState::Completed, {}, *received);
      co_return;
    }
    if (!received.error().resumable()) {
      // Also sent before the final state is published, for the same reason as on success.
      if (auto failed = transfer->completion()) self->send(*failed);
      self->finish(id, TransferState::Failed, received.error().text);
      co_return;
    }
    const bool again = co_await self->retry_after(id, attempt, received.error());
    if (!again) break;
  }
  // Cancelled, failed elsewhere or given up: the partial file goes.
  transfer->abandon();
}

}  // namespace tavo::peer
