// Offers and their answers, control messages about transfers, the dispatch
// of data connections, and the ends of incoming transfers.
#include "transfer_service.hpp"

#include "incoming_receiver.hpp"
#include "outgoing_sender.hpp"
#include "transfer_tables.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <set>

#include "os.hpp"
#include "partial_files.hpp"
#include "session_control.hpp"
#include "tavo/file_naming.hpp"
#include "tavo/utf8.hpp"

namespace tavo {

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// The reasons sent with FileReject: this one when the offer is declined here, the next when
// on_file_offer refuses it. handle_message does not look at the reason a peer sends.
constexpr char kDeclined[] = "declined";
constexpr char kInvalidOffer[] = "invalid_offer";

// The file-name part of a path as text, repaired to UTF-8 so that it always
// goes out in JSON; "file" when there is none.
std::string file_name_of(const std::filesystem::path& p) {
  std::string name = path_to_utf8(p.filename());
  if (name.empty() || name == "." || name == "..") return "file";
  return name;
}

// An offer that ended before it was accepted never had a data connection
// and never will: its file list goes, and the record keeps the names shown.
// REQUIRES: the transfer is final and was never accepted.
void drop_unanswered_offer(IncomingTransfer& t) {
  // Swapping with an empty vector releases the memory; clear() would keep the capacity for as long
  // as the transfer lives.
  std::vector<FileInfo>().swap(t.files);
  std::vector<std::string>().swap(t.names);
}

}  // namespace

TransferService::TransferService(asio::any_io_executor runtime, const ServerOptions& options, EventSender events,
                                 std::weak_ptr<SessionDirectory> sessions, std::shared_ptr<BlockingPool> pool,
                                 std::filesystem::path save_dir)
    : runtime_(std::move(runtime)),
      options_(options),
      events_(std::move(events)),
      sessions_(std::move(sessions)),
      pool_(std::move(pool)),
      save_dir_(std::move(save_dir)) {}

TransferService::~TransferService() = default;

// ------------------------------------------------------------------ offers

Expected<std::string, SendError> TransferService::offer_files(const std::string& device_id,
                                                          const std::vector<std::filesystem::path>& paths) {
  auto directory = sessions_.lock();
  std::optional<SessionDirectory::Peer> peer = directory ? directory->session_of(device_id) : std::nullopt;
  if (!peer) return unexpected(SendError::not_reachable());
  const auto& caps = peer->capabilities;
  if (std::find(caps.begin(), caps.end(), "file.receive") == caps.end()) {
    return unexpected(SendError::not_reachable());
  }
  if (paths.empty()) return unexpected(SendError::nothing_to_send());
  if (paths.size() > MAX_OFFER_FILES) return unexpected(SendError::too_many_files());

  auto t = std::make_shared<OutgoingTransfer>();
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    OutgoingFile f;
    f.path = paths[i];
    f.name = file_name_of(paths[i]);
    // Opened just to find out now whether the file can be sent and how large it is, and closed
    // again at once, so a long offer holds no descriptors while it waits for an answer.
    auto fd = open_regular(f.path, f.name, &f.size);
    if (!fd) return unexpected(fd.error());
    os::close_file(*fd);
    f.mime = mime_for_path(f.path);
    f.index = static_cast<std::uint32_t>(i);
    total += static_cast<std::uint64_t>(f.size);
    t->files.push_back(std::move(f));
  }

  const std::string id = new_uuid_v4();
  t->token = base64_encode(random_bytes(32));
  TransferInfo info;
  info.id = id;
  info.peer_id = device_id;
  info.peer_name = peer->name;
  for (const auto& f : t->files) info.names.push_back(f.name);
  info.state = TransferState::Offered;
  info.total_bytes = total;
  info.direction = Direction::Outgoing;
  t->record = std::make_shared<TransferRecord>(std::move(info), events_, runtime_, options_.progress);
  FileOffer offer{id, t->token, {}, std::nullopt};
  for (const auto& f : t->files) offer.files.push_back(FileInfo{f.index, f.name, f.mime, f.size});
  // An offer that cannot be encoded, or whose session ended meanwhile,
  // would stay Offered for ever: it is not registered and not reported sent.
  if (!encode_message(Message(offer))) return unexpected(SendError::not_reachable());
  {
    // Registered before the offer is sent, because the peer's answer may arrive at once and
    // handle_message looks the transfer up here. If the session takes nothing more, the entry is
    // removed again.
    std::lock_guard lock(mu_);
    outgoing_.emplace(id, t);
  }
  if (!peer->control->send(std::move(offer))) {
    std::lock_guard lock(mu_);
    outgoing_.erase(id);
    return unexpected(SendError::not_reachable());
  }
  emit_transfer(t->record, true);
  return id;
}

// A transfer that belongs to another peer is reported like an unknown id, so one device cannot
// answer, complete or cancel what was offered to another.
std::shared_ptr<OutgoingTransfer> TransferService::outgoing_of(const std::string& peer_id, const std::string& transfer_id) {
  std::shared_ptr<OutgoingTransfer> t;
  {
    std::lock_guard lock(mu_);
    auto it = outgoing_.find(transfer_id);
    if (it == outgoing_.end()) return nullptr;
    t = it->second;
  }
  // The record's lock is taken only after the state lock is released.
  if (t->record->read([](const TransferInfo& i) { return i.peer_id; }) != peer_id) return nullptr;
  return t;
}

// Does not look at the peer: a caller acting on a peer's message has to compare peer_id itself, as
// handle_message does for Cancel.
std::shared_ptr<IncomingTransfer> TransferService::incoming_of(const std::string& transfer_id) {
  std::lock_guard lock(mu_);
  auto it = incoming_.find(transfer_id);
  return it == incoming_.end() ? nullptr : it->second;
}

void TransferService::accept_offer(const std::string& transfer_id) {
  std::shared_ptr<IncomingTransfer> t = incoming_of(transfer_id);
  if (!t) return;
  // Read before the update, because save_dir takes the state lock, which should not be waited for
  // with the record's lock held.
  const std::filesystem::path folder = save_dir();
  const bool accepted = t->record->update([&](TransferInfo& i) {
    if (i.state != TransferState::Offered) return false;
    // Set before any data connection can see Receiving; fixed from here on,
    // so a change of the save folder never strands a file half-way.
    t->folder = folder;
    i.state = TransferState::Receiving;
    return true;
  });
  if (!accepted) return;
  // Sent only once the record says Receiving: the peer may open its data connection as soon as it
  // reads this.
  send_to(t->peer_id, FileAccept{{transfer_id}});
  emit_transfer(t->record, true);
}

void TransferService::decline_offer(const std::string& transfer_id) {
  std::shared_ptr<IncomingTransfer> t = incoming_of(transfer_id);
  if (!t) return;
  if (t->record->read([](const TransferInfo& i) { return i.state; }) != TransferState::Offered) return;
  send_to(t->peer_id, FileReject{transfer_id, kDeclined});
  if (!t->record->finish(TransferState::Declined)) return;
  drop_unanswered_offer(*t);
  emit_transfer(t->record, true);
}

// For an incoming transfer the ending runs on as a coroutine, so the state may still be unchanged
// on return; an outgoing one is final before the call returns. Unknown or finished transfers are
// left alone.
void TransferService::cancel_transfer(const std::string& transfer_id) {
  std::shared_ptr<IncomingTransfer> in;
  std::shared_ptr<OutgoingTransfer> out;
  {
    std::lock_guard lock(mu_);
    if (auto it = incoming_.find(transfer_id); it != incoming_.end()) in = it->second;
    if (auto it = outgoing_.find(transfer_id); it != outgoing_.end()) out = it->second;
  }
  if (in) {
    if (!is_final(in->record->read([](const TransferInfo& i) { return i.state; }))) cancel_incoming(in, true);
    return;
  }
  if (!out || is_final(out->record->read([](const TransferInfo& i) { return i.state; }))) return;
  // The flag goes up before the connection is stopped, so that whoever sees the connection end can
  // already tell a cancel from an interruption.
  out->cancelled.store(true);
  const std::string peer = out->record->read([](const TransferInfo& i) { return i.peer_id; });
  send_to(peer, Cancel{{transfer_id}});
  out->slot.stop_connection();
  if (out->record->finish(TransferState::Cancelled)) emit_transfer(out->record, true);
}

std::optional<TransferInfo> TransferService::transfer(const std::string& transfer_id) const {
  std::shared_ptr<TransferRecord> record;
  {
    std::lock_guard lock(mu_);
    if (auto it = incoming_.find(transfer_id); it != incoming_.end()) record = it->second->record;
    if (auto it = outgoing_.find(transfer_id); it != outgoing_.end()) record = it->second->record;
  }
  if (!record) return std::nullopt;
  return record->snapshot();
}

void TransferService::handle_message(const std::string& peer_id, Message message) {
  if (auto* offer = std::get_if<FileOffer>(&message)) {
    on_file_offer(peer_id, std::move(*offer));
  } else if (auto* accept = std::get_if<FileAccept>(&message)) {
    // Only an offer still waiting starts sending; a repeated accept, or one after the end, changes
    // nothing and emits nothing.
    if (auto t = outgoing_of(peer_id, accept->transfer_id)) {
      const bool sending = t->record->update([](TransferInfo& i) {
        if (i.state != TransferState::Offered) return false;
        i.state = TransferState::Sending;
        return true;
      });
      if (sending) emit_transfer(t->record, true);
    }
  } else if (auto* reject = std::get_if<FileReject>(&message)) {
    if (auto t = outgoing_of(peer_id, reject->transfer_id)) {
      if (t->record->finish(TransferState::Declined)) emit_transfer(t->record, true);
    }
  } else if (auto* complete = std::get_if<FileComplete>(&message)) {
    if (auto t = outgoing_of(peer_id, complete->transfer_id)) {
      bool changed = false;
      if (complete->ok) {
        // The device's word is final: it holds every byte, whatever we counted.
        t->record->update([](TransferInfo& i) {
          // Raised before finish, so a snapshot that says Completed also shows full progress.
          if (!is_final(i.state)) i.sent_bytes = i.total_bytes;
        });
        changed = t->record->finish(TransferState::Completed);
      } else {
        changed = t->record->finish(TransferState::Failed,
                                    complete->message.value_or("The device couldn't save the files"));
      }
      // Lowered only after the record is final. The other way round, mark_outgoing_interrupted
      // could step in between and report an interruption of a transfer the peer has just
      // confirmed.
      t->awaiting_confirmation.store(false);
      if (changed) emit_transfer(t->record, true);
    }
  } else if (auto* cancel = std::get_if<Cancel>(&message)) {
    if (auto t = outgoing_of(peer_id, cancel->transfer_id)) {
      t->cancelled.store(true);
      t->slot.stop_connection();
      if (t->record->finish(TransferState::Cancelled)) emit_transfer(t->record, true);
      return;
    }
    std::shared_ptr<IncomingTransfer> in = incoming_of(cancel->transfer_id);
    // The peer cancelled it, so it is not sent a Cancel in return; another peer's transfer is left
    // untouched.
    if (in && in->peer_id == peer_id) cancel_incoming(in, false);
  }
}

void TransferService::on_file_offer(const std::string& peer_id, FileOffer offer) {
  auto directory = sessions_.lock();
  std::optional<SessionDirectory::Peer> peer = directory ? directory->session_of(peer_id) : std::nullopt;
  if (!peer) return;  // not registered: no answer at all
  bool known_id = false;
  std::vector<std::shared_ptr<TransferRecord>> from_peer;
  {
    std::lock_guard lock(mu_);
    known_id = incoming_.count(offer.transfer_id) != 0 || outgoing_.count(offer.transfer_id) != 0;
    for (const auto& [id, in] : incoming_) {
      if (in->peer_id == peer_id) from_peer.push_back(in->record);
    }
  }
  // Record locks are taken only after the state lock is released.
  const auto waiting = std::count_if(from_peer.begin(), from_peer.end(), [](const auto& record) {
    return record->read([](const TransferInfo& i) { return i.state == TransferState::Offered; });
  });
  // Sizes are signed on the wire, and their sum must fit total_bytes.
  bool sizes_ok = true;
  std::uint64_t total = 0;
  for (const FileInfo& f : offer.files) {
    const auto size = static_cast<std::uint64_t>(f.size);
    // Once false it stays false and the total stops growing, so the addition below cannot wrap.
    // Sizes 10 and 5 give 15; with 10 and -1 the total stays at 10 and the offer is refused.
    sizes_ok = sizes_ok && f.size >= 0 && size <= std::numeric_limits<std::uint64_t>::max() - total;
    if (sizes_ok) total += size;
  }
  // An id in use in either direction is refused, because later messages name a transfer by its id
  // alone. The limit counts this peer's offers still in Offered: if it were 3, a fourth would be
  // refused until one of the three is answered or ends.
  if (offer.files.empty() || offer.files.size() > MAX_OFFER_FILES || !sizes_ok || known_id ||
      static_cast<std::size_t>(waiting) >= kMaxWaitingOffers) {
    send_to(peer_id, FileReject{offer.transfer_id, kInvalidOffer});
    return;
  }
  auto t = std::make_shared<IncomingTransfer>(runtime_);
  t->peer_id = peer_id;
  t->token = offer.token;
  for (const FileInfo& f : offer.files) t->names.push_back(sanitize_file_name(f.name));
  std::vector<std::int64_t> sizes;
  // The verifier gets the sizes in the order of the offer; they are copied out before the list
  // itself is moved into the transfer.
  for (const FileInfo& f : offer.files) sizes.push_back(f.size);
  t->receive.verifier = StreamVerifier(std::move(sizes));
  t->files = std::move(offer.files);
  TransferInfo info;
  info.id = offer.transfer_id;
  info.peer_id = peer_id;
  info.peer_name = peer->name;
  info.names = t->names;
  info.state = TransferState::Offered;
  info.total_bytes = total;
  info.direction = Direction::Incoming;
  t->record = std::make_shared<TransferRecord>(std::move(info), events_, runtime_, options_.progress);
  {
    std::lock_guard lock(mu_);
    // Two offers with one id racing: the first one registered wins.
    if (!incoming_.emplace(offer.transfer_id, t).second || outgoing_.count(offer.transfer_id) != 0) {
      incoming_.erase(offer.transfer_id);
      return;
    }
  }
  emit_transfer(t->record, true);
}

void TransferService::sweep_partial_files(std::filesystem::path folder) {
  {
    std::lock_guard lock(mu_);
    // Entered before the sweep runs, so a folder is swept once per service, even when two callers
    // ask at the same time or the save folder is changed back to it later.
    if (!swept_dirs_.insert(folder).second) return;
  }
  pool_->post([folder = std::move(folder)] { partial::remove_stale(folder); });
}

// ------------------------------------------------------- data connections

asio::awaitable<void> TransferService::serve_data_connection(TlsSocket& stream, FrameReader<TlsSocket>& reader,
                                                             std::string peer_id, DataOpen open, std::uint64_t number,
                                                             std::function<void()> close) {
  stream.keep_buffers();
  std::shared_ptr<IncomingTransfer> in;
  std::shared_ptr<OutgoingTransfer> out;
  {
    // Both tables are searched by id alone; the peer's identity goes on to run(). With an id found
    // in neither, the coroutine returns without reading anything from the connection.
    std::lock_guard lock(mu_);
    if (auto it = incoming_.find(open.transfer_id); it != incoming_.end()) {
      in = it->second;
    } else if (auto ot = outgoing_.find(open.transfer_id); ot != outgoing_.end()) {
      out = ot->second;
    }
  }
  // The receiver or sender works with a reference to this service, so the service has to outlive
  // the suspensions below.
  auto self = shared_from_this();
  if (in) {
    IncomingReceiver receiver(*this, std::move(in), stream, reader, number, std::move(close));
    co_await receiver.run(peer_id, open);
  } else if (out) {
    OutgoingSender sender(*this, std::move(out), stream, reader, number, std::move(close));
    co_await sender.run(peer_id, open);
  }
}

namespace {

// Starts the resume window of an interrupted transfer: unless a data
// connection takes the transfer again in time, expire() ends it.
template <class T, class F>
void start_resume_window(const asio::any_io_executor& ex, std::chrono::milliseconds window,
                         const std::shared_ptr<T>& t, F expire) {
  // Numbers this interruption. If the counter goes from 3 to 4, this timer carries 4; should the
  // transfer resume and break again, the counter becomes 5 and the old timer, which is not
  // cancelled, finds a mismatch and leaves the newer window alone.
  const std::uint64_t generation = t->generation.fetch_add(1) + 1;
  auto timer = std::make_shared<asio::steady_timer>(ex, window);
  // The handler holds the timer, which would otherwise be destroyed on return and cancel its own
  // wait.
  timer->async_wait([timer, t, generation, expire = std::move(expire)](std::error_code ec) {
    // An occupied slot means a data connection has taken the transfer again, even if the state has
    // not caught up yet.
    if (ec || t->generation.load() != generation || t->slot.occupied()) return;
    if (t->record->read([](const TransferInfo& i) { return i.state; }) != TransferState::Interrupted) return;
    expire();
  });
}

}  // namespace

void TransferService::mark_outgoing_interrupted(const std::shared_ptr<OutgoingTransfer>& t) {
  const bool interrupted = t->record->update([&](TransferInfo& i) {
    // While awaiting_confirmation is set, the peer's verdict is still due as a FileComplete, so
    // losing the data connection does not count as an interruption.
    if (i.state == TransferState::Interrupted || is_final(i.state) || t->awaiting_confirmation.load()) return false;
    i.state = TransferState::Interrupted;
    return true;
  });
  if (!interrupted) return;
  emit_transfer(t->record, true);
  start_resume_window(runtime_, options_.resume_window, t, [t] {
    if (t->record->finish(TransferState::Failed, "Transfer interrupted")) emit_transfer(t->record, true);
  });
}

void TransferService::mark_incoming_interrupted(const std::shared_ptr<IncomingTransfer>& t) {
  const bool interrupted = t->record->update([](TransferInfo& i) {
    // Unlike the outgoing side this accepts just Receiving, so an offer not yet accepted cannot
    // become Interrupted.
    if (i.state != TransferState::Receiving) return false;
    i.state = TransferState::Interrupted;
    return true;
  });
  if (!interrupted) return;
  emit_transfer(t->record, true);
  // Expiry goes through fail_incoming, since partial and verified files have to be dealt with. The
  // handler keeps the service alive for the length of the window, and the peer is not told.
  start_resume_window(runtime_, options_.resume_window, t,
                      [t, self = shared_from_this()] { self->fail_incoming(t, "Transfer interrupted", false); });
}

// May return before the ending is complete. Calls can overlap: end_incoming lets the first one
// through and the others do nothing.
void TransferService::fail_incoming(std::shared_ptr<IncomingTransfer> t, std::string reason, bool tell_sender) {
  asio::co_spawn(runtime_, end_incoming(std::move(t), TransferState::Failed, std::move(reason), tell_sender),
                 asio::detached);
}

void TransferService::cancel_incoming(std::shared_ptr<IncomingTransfer> t, bool tell_sender) {
  asio::co_spawn(runtime_, end_incoming(std::move(t), TransferState::Cancelled, {}, tell_sender), asio::detached);
}

asio::awaitable<void> TransferService::end_incoming(std::shared_ptr<IncomingTransfer> t, TransferState state,
                                           std::string reason, bool tell_sender) {
  auto self = shared_from_this();
  // Makes the record final before any cleanup, so competing endings cannot both clean up or
  // notify. The reason is copied because the FileComplete below needs it again.
  if (!t->record->finish(state, reason)) co_return;
  // The state is already final, so accept_offer can no longer fill in the folder; an empty one
  // stands for an offer never accepted.
  if (t->record->read([&](const TransferInfo&) { return t->folder.empty(); })) drop_unanswered_offer(*t);
  std::optional<std::filesystem::path> partial;
  {
    // Taking the path out under the lock leaves none behind for the receiving side. The file is
    // closed before it is removed, because some systems refuse to delete an open file, and the
    // lock is let go before the disk work.
    AsyncLock held = co_await t->receive_lock.lock();
    t->receive.close_file();
    partial = std::exchange(t->receive.partial, std::nullopt);
  }
  if (partial) {
    auto op4 = [p = *partial] {
      std::error_code ignored;
      std::filesystem::remove(p, ignored);
      return 0;
    };
    co_await blocking(std::move(op4));
  }
  // Files verified before the end are kept, like those already in place.
  co_await settle_received(t);
  const std::string id = t->record->read([](const TransferInfo& i) { return i.id; });
  if (tell_sender) {
    if (state == TransferState::Cancelled) {
      send_to(t->peer_id, Cancel{{id}});
    } else {
      send_to(t->peer_id, FileComplete{id, false, reason});
    }
  }
  // Emitted after the files are settled, so the event sent from here follows the work on disk.
  emit_transfer(t->record, true);
  t->slot.stop_connection();
}

asio::awaitable<ReceiveResult> TransferService::settle_received(std::shared_ptr<IncomingTransfer> t) {
  // One settling at a time, with settle_lock taken before receive_lock. A caller that finds one
  // under way waits for it, so on return the files that were unsettled at the call have been dealt
  // with.
  AsyncLock settling = co_await t->settle_lock.lock();
  std::vector<VerifiedFile> batch;
  {
    AsyncLock held = co_await t->receive_lock.lock();
    // receive_lock is held just for the exchange, so data can keep arriving while the batch is
    // settled below.
    batch = std::exchange(t->receive.unsettled, {});
  }
  if (!batch.empty()) {
    auto op = [&batch, folder = t->folder, record = t->record] { return settle_files(batch, folder, *record); };
    ReceiveResult settled = co_await blocking(std::move(op));
    // The first failure sticks: later calls return it even with an empty batch, so whoever asks
    // after the background task failed still learns of it.
    if (!settled && !t->settle_failure) t->settle_failure = settled.error();
  }
  if (t->settle_failure) co_return unexpected(*t->settle_failure);
  co_return ReceiveResult{};
}

void TransferService::keep_settling(std::shared_ptr<IncomingTransfer> t) {
  // self and t live in the lambda object, not in the coroutine's own frame. co_spawn is handed the
  // lambda itself and keeps it while the coroutine runs; spawning the result of task() would leave
  // the captures dangling.
  auto task = [self = shared_from_this(), t]() -> asio::awaitable<void> {
    asio::steady_timer gather(self->runtime_);
    for (;;) {
      // A sync costs about the same for one file as for many: while files
      // arrive fast, let a few gather first.
      std::size_t waiting = 0;
      {
        AsyncLock held = co_await t->receive_lock.lock();
        waiting = t->receive.unsettled.size();
      }
      if (waiting < kSettleBatch) {
        // A single wait per round: whatever has gathered by then is settled, so a lone file is not
        // held back until the batch is full.
        gather.expires_after(kSettleGather);
        co_await gather.async_wait(kTuple);
      }
      const ReceiveResult settled = co_await self->settle_received(t);
      if (!settled) self->fail_incoming(t, settled.error(), true);
      AsyncLock held = co_await t->receive_lock.lock();
      // Looking for more files and lowering the flag happen under one lock. A file added under it
      // is either seen here or added once settling is false, when a new task can be started;
      // checked apart, a file could be left waiting with no task to settle it.
      const bool more = settled && !t->receive.unsettled.empty();
      if (!more) t->receive.settling = false;
      if (!more) co_return;
    }
  };
  asio::co_spawn(runtime_, std::move(task), asio::detached);
}

void TransferService::set_save_dir(std::filesystem::path dir) {
  {
    // Released before sweep_partial_files, which takes the same lock itself.
    std::lock_guard lock(mu_);
    save_dir_ = dir;
  }
  sweep_partial_files(std::move(dir));
}

// Returns a copy, as set_save_dir may replace the path from another thread the moment the lock is
// gone.
std::filesystem::path TransferService::save_dir() const {
  std::lock_guard lock(mu_);
  return save_dir_;
}

// False when the session directory is gone. The callers above ignore the answer: the local state
// changes whether or not the peer could be told.
bool TransferService::send_to(const std::string& peer_id, const Message& message) {
  auto directory = sessions_.lock();
  return directory && directory->send_to(peer_id, std::nullopt, message);
}

}  // namespace tavo
