// Offers and their answers, and the data connections that carry the files.
#include "server_transfers.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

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

#include "partial_files.hpp"
#include "session_control.hpp"
#include "tavo/file_naming.hpp"
#include "tavo/server.hpp"
#include "tavo/utf8.hpp"

namespace tavo {

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr char kDeclined[] = "declined";
constexpr char kInvalidOffer[] = "invalid_offer";

std::string quoted(const std::string& name) { return "\u201C" + name + "\u201D"; }

constexpr char kSaveErrorPrefix[] = "Couldn't save the file: ";
std::string save_error(const std::error_code& ec) { return kSaveErrorPrefix + ec.message(); }

std::error_code errno_code() { return {errno, std::generic_category()}; }

// The file-name part of a path as text, repaired to UTF-8 so that it always
// goes out in JSON; "file" when there is none.
std::string file_name_of(const std::filesystem::path& p) {
  std::string name = repair_utf8(p.filename().string());
  if (name.empty() || name == "." || name == "..") return "file";
  return name;
}

// An offer that ended before it was accepted never had a data connection
// and never will: its file list goes, and the record keeps the names shown.
// REQUIRES: the transfer is final and was never accepted.
void drop_unanswered_offer(IncomingTransfer& t) {
  std::vector<FileInfo>().swap(t.files);
  std::vector<std::string>().swap(t.names);
}

// Opens a file to be sent without blocking on what is not one (a FIFO would
// wait for a writer, a device would never end): the descriptor of a regular
// file, or the refusal.
Expected<int, SendError> open_regular(const std::filesystem::path& path, const std::string& name,
                                      std::int64_t* size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return unexpected(SendError::unreadable(name));
  struct stat st {};
  const bool stated = ::fstat(fd, &st) == 0;
  if (!stated || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return unexpected(stated ? SendError::not_a_file(name) : SendError::unreadable(name));
  }
  if (size != nullptr) *size = static_cast<std::int64_t>(st.st_size);
  return fd;
}

}  // namespace

void ReceiveState::close_file() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

ReceiveState::~ReceiveState() {
  close_file();
  for (const VerifiedFile& f : unsettled) ::close(f.fd);
}

namespace {

// Gives a received file its final name in the save folder without ever
// replacing a file that took the name meanwhile: an exclusive rename, or
// where the file system has none, link() then unlink(), or a plain rename
// where it has no hard links either. Returns 0 or an errno value.
int move_exclusive(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  if (errno != EPERM && errno != EXDEV && errno != ENOTSUP) return errno;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

std::string move_into_place(const std::filesystem::path& partial, const std::filesystem::path& folder,
                            const std::string& name, TransferRecord& record) {
  // The offered name is tried as it is first, without a lookup; only when it
  // is taken does unique_path look for the next free one.
  std::filesystem::path target = folder / path_from_utf8(fit_name_bytes(name));
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (attempt > 0) target = unique_path(folder, name);
    const int error = move_exclusive(partial, target);
    if (error == EEXIST) continue;
    if (error != 0) return save_error({error, std::generic_category()});
    record.update([&](TransferInfo& i) { i.saved_paths.push_back(target); });
    return {};
  }
  return save_error(std::make_error_code(std::errc::file_exists));
}

// Puts verified files on disk for good, then moves them into place in order.
// A file never gets its final name before its bytes are synced, so a crash
// cannot leave a complete-looking file that is not. Whatever cannot be
// saved is deleted. Returns the first failure's text.
std::string settle_files(std::vector<VerifiedFile>& batch, const std::filesystem::path& folder,
                         TransferRecord& record) {
  std::string failure;
  std::size_t synced = batch.size();
  // The partial file was private; the received file gets the usual mode.
  for (const VerifiedFile& f : batch) (void)::fchmod(f.fd, partial::kReceivedFileMode);
  const bool one_folder = std::all_of(batch.begin(), batch.end(), [&](const VerifiedFile& f) {
    return f.partial.parent_path() == batch.front().partial.parent_path();
  });
  // For several files one file-system sync costs about what one fsync does
  // and covers them all; this is what keeps many small files fast.
  if (batch.size() < 2 || !one_folder || ::syncfs(batch.front().fd) != 0) {
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (::fsync(batch[i].fd) != 0) {
        failure = save_error(errno_code());
        synced = i;
        break;
      }
    }
  }
  bool moving = true;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    VerifiedFile& f = batch[i];
    // The name must still lead to the file that was verified: something
    // else put in its place (a link out of the folder) is never saved.
    const bool ours = partial::still_named(f.fd, f.partial);
    ::close(f.fd);
    f.fd = -1;
    if (moving && i < synced && !ours) {
      if (failure.empty()) failure = std::string(kSaveErrorPrefix) + "its partial file was replaced";
      moving = false;
      continue;  // not ours to delete
    }
    if (moving && i < synced) {
      std::string error = move_into_place(f.partial, folder, f.name, record);
      if (error.empty()) continue;
      if (failure.empty()) failure = std::move(error);
      moving = false;
    }
    ::unlink(f.partial.c_str());
  }
  return failure;
}

// Creates the current file's partial file in the transfer's folder.
std::string create_partial(ReceiveState& rs, const std::filesystem::path& folder) {
  auto created = partial::create(folder);
  if (!created) return save_error(created.error());
  rs.fd = created->fd;
  rs.partial = created->path;
  rs.writeback_from = 0;
  rs.written_back = 0;
  return {};
}

// Makes the receive state hold the current file's partial file open (the
// descriptor kept from the last data connection, which still holds its lock,
// or the file opened again) with the digest over all of it. Returns the
// error's text, or nothing.
std::optional<std::string> resume_partial(ReceiveState& rs, std::int64_t offered) {
  if (rs.fd < 0) {
    auto fd = partial::reopen(*rs.partial);
    if (!fd) return fd.error().message();
    rs.fd = *fd;
  }
  struct stat st {};
  if (::fstat(rs.fd, &st) != 0) return errno_code().message();
  if (st.st_size > offered) {
    // More than offered cannot be the start of this file: start it again.
    rs.close_file();
    ::unlink(rs.partial->c_str());
    rs.partial.reset();
    return std::nullopt;
  }
  std::vector<std::uint8_t> buf(CHUNK_SIZE);
  std::int64_t total = 0;
  for (;;) {
    const ssize_t n = ::pread(rs.fd, buf.data(), buf.size(), total);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_code().message();
    if (n == 0) break;
    rs.digest->update({buf.data(), static_cast<std::size_t>(n)});
    total += n;
  }
  // Further content goes after what is there.
  if (::lseek(rs.fd, total, SEEK_SET) < 0) return errno_code().message();
  rs.byte_count = total;
  rs.writeback_from = total;
  rs.written_back = total;
  return std::nullopt;
}

}  // namespace

void SendCursor::close_file() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

SendCursor::Chunk SendCursor::next(std::vector<std::uint8_t>& buffer) {
  buffer.resize(kBufferSize);
  while (index_ < files_.size() && skip_[index_]) ++index_;
  if (index_ >= files_.size()) return {};
  const OutgoingFile& f = files_[index_];
  std::uint8_t* const data = buffer.data() + kFrameHeaderLen;
  if (fd_ < 0) {
    // Checked again: a file replaced by a FIFO since the offer must fail
    // the transfer, not hold a thread of the blocking pool.
    auto fd = open_regular(f.path, f.name, nullptr);
    if (!fd) return {Status::FileChanged};
    fd_ = *fd;
    offset_ = 0;
    digest_ = std::make_unique<Sha256>();
    // The digest covers the whole file: hash what the receiver holds first.
    while (offset_ < start_[index_]) {
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(start_[index_] - offset_, CHUNK_SIZE));
      const ssize_t n = ::pread(fd_, data, want, offset_);
      if (n <= 0) return {Status::FileChanged};
      digest_->update({data, static_cast<std::size_t>(n)});
      offset_ += n;
    }
  }
  Chunk chunk{Status::Chunk};
  if (offset_ < f.size) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(f.size - offset_, CHUNK_SIZE));
    const ssize_t n = ::pread(fd_, data, want, offset_);
    if (n <= 0) return {Status::FileChanged};
    digest_->update({data, static_cast<std::size_t>(n)});
    offset_ += n;
    put_frame_header(buffer.data(), static_cast<std::uint32_t>(n));
    chunk.length = kFrameHeaderLen + static_cast<std::size_t>(n);
    chunk.content = static_cast<std::uint64_t>(n);
  }
  if (offset_ >= f.size) {
    close_file();
    const Sha256Digest sum = digest_->finish();
    std::uint8_t* tail = buffer.data() + chunk.length;
    put_frame_header(tail, 0);
    put_frame_header(tail + kFrameHeaderLen, 32);
    std::memcpy(tail + 2 * kFrameHeaderLen, sum.data(), sum.size());
    chunk.length += 2 * kFrameHeaderLen + sum.size();
    ++index_;
  }
  return chunk;
}

asio::awaitable<void> IdleWatch::run(std::function<void()> close) {
  while (!stopped_) {
    timer_.expires_at(last_ + limit_);
    co_await timer_.async_wait(kTuple);
    if (stopped_) break;
    if (Clock::now() - last_ >= limit_) {
      fired_ = true;
      close();
      break;
    }
  }
}

template <class F>
asio::awaitable<std::invoke_result_t<F>> Server::blocking(F f) {
  using R = std::invoke_result_t<F>;
  // Named first: g++ 12 mishandles temporaries built inside co_await.
  auto task = [f = std::move(f)]() mutable -> asio::awaitable<R> { co_return f(); };
  auto spawned = asio::co_spawn(blocking_pool_, std::move(task), asio::use_awaitable);
  co_return co_await std::move(spawned);
}

// ------------------------------------------------------------------ offers

Expected<std::string, SendError> Server::offer_files(const std::string& device_id,
                                                     const std::vector<std::filesystem::path>& paths,
                                                     std::optional<std::string> /*purpose*/) {
  std::shared_ptr<SessionControl> control;
  std::string peer_name;
  {
    std::lock_guard lock(mu_);
    auto it = registry_.find(device_id);
    if (it == registry_.end()) return unexpected(SendError::not_reachable());
    const auto& caps = it->second.hello.capabilities;
    if (std::find(caps.begin(), caps.end(), "file.receive") == caps.end()) {
      return unexpected(SendError::not_reachable());
    }
    control = it->second.control;
    peer_name = it->second.hello.name;
  }
  if (paths.empty()) return unexpected(SendError::nothing_to_send());
  if (paths.size() > MAX_OFFER_FILES) return unexpected(SendError::too_many_files());

  auto t = std::make_shared<OutgoingTransfer>();
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    OutgoingFile f;
    f.path = paths[i];
    f.name = file_name_of(paths[i]);
    auto fd = open_regular(f.path, f.name, &f.size);
    if (!fd) return unexpected(fd.error());
    ::close(*fd);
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
  info.peer_name = peer_name;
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
    std::lock_guard lock(mu_);
    outgoing_.emplace(id, t);
  }
  if (!control->queue.push(std::move(offer))) {
    std::lock_guard lock(mu_);
    outgoing_.erase(id);
    return unexpected(SendError::not_reachable());
  }
  emit_transfer(t->record, true);
  return id;
}

std::shared_ptr<OutgoingTransfer> Server::outgoing_of(const std::string& peer_id, const std::string& transfer_id) {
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

std::shared_ptr<IncomingTransfer> Server::incoming_of(const std::string& transfer_id) {
  std::lock_guard lock(mu_);
  auto it = incoming_.find(transfer_id);
  return it == incoming_.end() ? nullptr : it->second;
}

void Server::accept_offer(const std::string& transfer_id) {
  std::shared_ptr<IncomingTransfer> t = incoming_of(transfer_id);
  if (!t) return;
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
  send_to(t->peer_id, std::nullopt, FileAccept{{transfer_id}});
  emit_transfer(t->record, true);
}

void Server::decline_offer(const std::string& transfer_id) {
  std::shared_ptr<IncomingTransfer> t = incoming_of(transfer_id);
  if (!t) return;
  if (t->record->read([](const TransferInfo& i) { return i.state; }) != TransferState::Offered) return;
  send_to(t->peer_id, std::nullopt, FileReject{transfer_id, kDeclined});
  if (!t->record->finish(TransferState::Declined)) return;
  drop_unanswered_offer(*t);
  emit_transfer(t->record, true);
}

void Server::cancel_transfer(const std::string& transfer_id) {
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
  out->cancelled.store(true);
  const std::string peer = out->record->read([](const TransferInfo& i) { return i.peer_id; });
  send_to(peer, std::nullopt, Cancel{{transfer_id}});
  out->slot.stop_connection();
  if (out->record->finish(TransferState::Cancelled)) emit_transfer(out->record, true);
}

std::optional<TransferInfo> Server::transfer(const std::string& transfer_id) const {
  std::shared_ptr<TransferRecord> record;
  {
    std::lock_guard lock(mu_);
    if (auto it = incoming_.find(transfer_id); it != incoming_.end()) record = it->second->record;
    if (auto it = outgoing_.find(transfer_id); it != outgoing_.end()) record = it->second->record;
  }
  if (!record) return std::nullopt;
  return record->snapshot();
}

void Server::handle_transfer_message(const std::string& peer_id, Message message) {
  if (auto* offer = std::get_if<FileOffer>(&message)) {
    on_file_offer(peer_id, std::move(*offer));
  } else if (auto* accept = std::get_if<FileAccept>(&message)) {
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
          if (!is_final(i.state)) i.sent_bytes = i.total_bytes;
        });
        changed = t->record->finish(TransferState::Completed);
      } else {
        changed = t->record->finish(TransferState::Failed,
                                    complete->message.value_or("The device couldn't save the files"));
      }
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
    if (in && in->peer_id == peer_id) cancel_incoming(in, false);
  }
}

void Server::on_file_offer(const std::string& peer_id, FileOffer offer) {
  std::string peer_name;
  bool known_id = false;
  std::vector<std::shared_ptr<TransferRecord>> from_peer;
  {
    std::lock_guard lock(mu_);
    auto it = registry_.find(peer_id);
    if (it == registry_.end()) return;  // not registered: no answer at all
    peer_name = it->second.hello.name;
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
    sizes_ok = sizes_ok && f.size >= 0 && size <= std::numeric_limits<std::uint64_t>::max() - total;
    if (sizes_ok) total += size;
  }
  if (offer.files.empty() || offer.files.size() > MAX_OFFER_FILES || !sizes_ok || known_id ||
      static_cast<std::size_t>(waiting) >= kMaxWaitingOffers) {
    send_to(peer_id, std::nullopt, FileReject{offer.transfer_id, kInvalidOffer});
    return;
  }
  auto t = std::make_shared<IncomingTransfer>(runtime_);
  t->peer_id = peer_id;
  t->token = offer.token;
  for (const FileInfo& f : offer.files) t->names.push_back(sanitize_file_name(f.name));
  t->files = std::move(offer.files);
  TransferInfo info;
  info.id = offer.transfer_id;
  info.peer_id = peer_id;
  info.peer_name = peer_name;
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

void Server::sweep_partial_files(std::filesystem::path folder) {
  {
    std::lock_guard lock(save_dir_mu_);
    if (!swept_dirs_.insert(folder).second) return;
  }
  asio::post(blocking_pool_, [folder = std::move(folder)] { partial::remove_stale(folder); });
}

// ------------------------------------------------------- data connections

asio::awaitable<void> Server::serve_data_connection(TlsStream& stream, FrameReader<TlsStream>& reader,
                                                    std::string peer_id, DataOpen open, std::uint64_t number,
                                                    std::function<void()> close) {
  stream.keep_buffers();
  std::shared_ptr<IncomingTransfer> in;
  std::shared_ptr<OutgoingTransfer> out;
  {
    std::lock_guard lock(mu_);
    if (auto it = incoming_.find(open.transfer_id); it != incoming_.end()) {
      in = it->second;
    } else if (auto ot = outgoing_.find(open.transfer_id); ot != outgoing_.end()) {
      out = ot->second;
    }
  }
  if (in) {
    co_await receive_incoming_data(stream, reader, std::move(in), std::move(peer_id), std::move(open), number,
                                   std::move(close));
  } else if (out) {
    co_await serve_outgoing_data(stream, reader, std::move(out), std::move(peer_id), std::move(open), number,
                                 std::move(close));
  }
}

namespace {

// The checks every data connection passes before it may touch a transfer.
// A connection that passes takes the slot; one that held it is stopped: the
// device opens a new data connection only when it has given up on the old
// one, which may be dead without a FIN or RST ever arriving (a phone that
// left the network), and refusing would lock it out of its own transfer.
// REQUIRES: called with nothing locked; takes the record and slot locks.
bool admit_data(TransferRecord& record, DataSlot& slot, const std::string& token, const std::string& peer_id,
                const DataOpen& open, std::uint64_t number, std::function<void()> stop,
                bool (*state_ok)(TransferState)) {
  std::function<void()> replaced;
  const bool admitted = record.read([&](const TransferInfo& i) {
    if (i.peer_id != peer_id) return false;
    if (!constant_time_equal(as_bytes(open.token), as_bytes(token))) return false;
    if (!state_ok(i.state)) return false;
    std::lock_guard slot_lock(slot.mu);
    replaced = std::exchange(slot.stop, std::move(stop));
    slot.connection = number;
    return true;
  });
  // Stopped before the new connection touches the receive state: the old
  // handler checks its stop flag under that state's lock.
  if (replaced) replaced();
  return admitted;
}

}  // namespace

asio::awaitable<void> Server::serve_outgoing_data(TlsStream& stream, FrameReader<TlsStream>& reader,
                                                  std::shared_ptr<OutgoingTransfer> t, std::string peer_id,
                                                  DataOpen open, std::uint64_t number, std::function<void()> close) {
  using namespace asio::experimental::awaitable_operators;
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  auto stop = [stopped, close] {
    stopped->store(true);
    close();
  };
  if (!admit_data(*t->record, t->slot, t->token, peer_id, open, number, stop,
                  [](TransferState s) { return !is_final(s); })) {
    co_return;
  }
  t->generation.fetch_add(1);
  t->awaiting_confirmation.store(false);

  // Where each file starts: the receiver's holdings, clamped to the file.
  const std::set<std::uint32_t> done(open.done ? open.done->begin() : std::vector<std::uint32_t>::const_iterator(),
                                     open.done ? open.done->end() : std::vector<std::uint32_t>::const_iterator());
  std::vector<std::int64_t> start(t->files.size(), 0);
  std::uint64_t already = 0;
  for (std::size_t i = 0; i < t->files.size(); ++i) {
    const std::int64_t size = t->files[i].size;
    if (done.count(static_cast<std::uint32_t>(i)) != 0) {
      start[i] = size;
    } else if (open.have && i < open.have->size()) {
      start[i] = std::clamp<std::int64_t>((*open.have)[i], 0, size);
    }
    already += static_cast<std::uint64_t>(start[i]);
  }
  t->record->update([&](TransferInfo& i) {
    i.sent_bytes = already;
    i.state = TransferState::Sending;
  });
  emit_transfer(t->record, true);

  enum class Outcome { AllWritten, FileChanged, Ended };
  bool receiver_spoke = false;
  std::vector<bool> skip(t->files.size(), false);
  for (const std::uint32_t i : done) {
    if (i < skip.size()) skip[i] = true;
  }

  IdleWatch idle(co_await asio::this_coro::executor, options_.data_idle_timeout);
  // The next chunk is read from disk while the current one is written.
  auto stream_files = [&]() -> asio::awaitable<Outcome> {
    SendCursor cursor(t->files, start, std::move(skip));
    std::vector<std::uint8_t> buffers[2];
    int current = 0;
    auto read_next = [&](int which) {
      return blocking([&cursor, &buffer = buffers[which]] { return cursor.next(buffer); });
    };
    auto first = read_next(current);
    SendCursor::Chunk chunk = co_await std::move(first);
    for (;;) {
      if (chunk.status == SendCursor::Status::Finished) co_return Outcome::AllWritten;
      if (chunk.status == SendCursor::Status::FileChanged) co_return Outcome::FileChanged;
      auto write = write_framed_bytes(stream, std::span<const std::uint8_t>(buffers[current].data(), chunk.length));
      auto read = read_next(1 - current);
      auto both = std::move(write) && std::move(read);
      auto [written, following] = co_await std::move(both);
      if (!written) co_return Outcome::Ended;
      idle.moved();
      if (chunk.content > 0) {
        t->record->update([n = chunk.content](TransferInfo& info) { info.sent_bytes += n; });
        emit_transfer(t->record, false);
      }
      chunk = following;
      current = 1 - current;
    }
  };

  // The receiver says nothing on a data connection it reads from: any frame
  // or its end stops the streaming.
  bool streaming_over = false;
  asio::steady_timer grace(co_await asio::this_coro::executor);
  auto watch_receiver = [&]() -> asio::awaitable<void> {
    co_await reader.next_frame();
    receiver_spoke = !streaming_over;
    grace.cancel();
    if (!streaming_over) close();
  };
  Outcome outcome = Outcome::Ended;
  auto run_stream = [&]() -> asio::awaitable<void> {
    outcome = co_await stream_files();
    // From here on the confirmation time-out bounds the wait.
    idle.stop();
    streaming_over = true;
    if (outcome == Outcome::AllWritten) {
      // Our direction is finished; let the receiver read everything and
      // close, but not forever.
      std::error_code ignored;
      stream.lowest_layer().shutdown(asio::socket_base::shutdown_send, ignored);
      grace.expires_after(options_.confirm_timeout);
      co_await grace.async_wait(kTuple);
    }
    close();
  };
  co_await (run_stream() && watch_receiver() && idle.run(close));
  (void)receiver_spoke;

  const std::uint64_t generation = t->generation.load();
  if (stopped->load()) {
    // Whoever stopped us has set the state.
  } else if (outcome == Outcome::AllWritten) {
    t->awaiting_confirmation.store(true);
    auto timer = std::make_shared<asio::steady_timer>(runtime_, options_.confirm_timeout);
    timer->async_wait([timer, t, generation](std::error_code ec) {
      if (ec || t->generation.load() != generation || !t->awaiting_confirmation.load()) return;
      if (t->record->finish(TransferState::Failed, "No confirmation from the device")) emit_transfer(t->record, true);
    });
  } else if (outcome == Outcome::FileChanged) {
    if (t->record->finish(TransferState::Failed, "A file changed or disappeared while sending")) {
      emit_transfer(t->record, true);
    }
  } else if (t->cancelled.load()) {
    if (t->record->finish(TransferState::Cancelled)) emit_transfer(t->record, true);
  } else if (t->slot.release(number)) {
    // Broken, idle or closed by the receiver; a connection that a newer one
    // replaced leaves the transfer to it.
    mark_outgoing_interrupted(t);
  }
  t->slot.release(number);
}

void Server::mark_outgoing_interrupted(const std::shared_ptr<OutgoingTransfer>& t) {
  const bool interrupted = t->record->update([&](TransferInfo& i) {
    if (i.state == TransferState::Interrupted || is_final(i.state) || t->awaiting_confirmation.load()) return false;
    i.state = TransferState::Interrupted;
    return true;
  });
  if (!interrupted) return;
  emit_transfer(t->record, true);
  const std::uint64_t generation = t->generation.fetch_add(1) + 1;
  auto timer = std::make_shared<asio::steady_timer>(runtime_, options_.resume_window);
  timer->async_wait([timer, t, generation](std::error_code ec) {
    if (ec || t->generation.load() != generation || t->slot.occupied()) return;
    if (t->record->read([](const TransferInfo& i) { return i.state; }) != TransferState::Interrupted) return;
    if (t->record->finish(TransferState::Failed, "Transfer interrupted")) emit_transfer(t->record, true);
  });
}

void Server::mark_incoming_interrupted(const std::shared_ptr<IncomingTransfer>& t) {
  const bool interrupted = t->record->update([](TransferInfo& i) {
    if (i.state != TransferState::Receiving) return false;
    i.state = TransferState::Interrupted;
    return true;
  });
  if (!interrupted) return;
  emit_transfer(t->record, true);
  const std::uint64_t generation = t->generation.fetch_add(1) + 1;
  auto timer = std::make_shared<asio::steady_timer>(runtime_, options_.resume_window);
  auto self = shared_from_this();
  timer->async_wait([timer, t, generation, self](std::error_code ec) {
    if (ec || t->generation.load() != generation || t->slot.occupied()) return;
    if (t->record->read([](const TransferInfo& i) { return i.state; }) != TransferState::Interrupted) return;
    self->fail_incoming(t, "Transfer interrupted", false);
  });
}

void Server::fail_incoming(std::shared_ptr<IncomingTransfer> t, std::string reason, bool tell_sender) {
  asio::co_spawn(runtime_, end_incoming(std::move(t), TransferState::Failed, std::move(reason), tell_sender),
                 asio::detached);
}

void Server::cancel_incoming(std::shared_ptr<IncomingTransfer> t, bool tell_sender) {
  asio::co_spawn(runtime_, end_incoming(std::move(t), TransferState::Cancelled, {}, tell_sender), asio::detached);
}

asio::awaitable<void> Server::end_incoming(std::shared_ptr<IncomingTransfer> t, TransferState state,
                                           std::string reason, bool tell_sender) {
  auto self = shared_from_this();
  if (!t->record->finish(state, reason)) co_return;
  if (t->record->read([&](const TransferInfo&) { return t->folder.empty(); })) drop_unanswered_offer(*t);
  co_await t->receive_lock.lock();
  ReceiveState& rs = t->receive;
  rs.close_file();
  std::optional<std::filesystem::path> partial = std::exchange(rs.partial, std::nullopt);
  t->receive_lock.unlock();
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
      send_to(t->peer_id, std::nullopt, Cancel{{id}});
    } else {
      send_to(t->peer_id, std::nullopt, FileComplete{id, false, reason});
    }
  }
  emit_transfer(t->record, true);
  t->slot.stop_connection();
}

asio::awaitable<std::string> Server::settle_received(std::shared_ptr<IncomingTransfer> t) {
  co_await t->settle_lock.lock();
  co_await t->receive_lock.lock();
  std::vector<VerifiedFile> batch = std::exchange(t->receive.unsettled, {});
  t->receive_lock.unlock();
  if (!batch.empty()) {
    auto op = [&batch, folder = t->folder, record = t->record] { return settle_files(batch, folder, *record); };
    std::string failure = co_await blocking(std::move(op));
    if (t->settle_failure.empty()) t->settle_failure = std::move(failure);
  }
  std::string failure = t->settle_failure;
  t->settle_lock.unlock();
  co_return failure;
}

void Server::keep_settling(std::shared_ptr<IncomingTransfer> t) {
  auto task = [self = shared_from_this(), t]() -> asio::awaitable<void> {
    asio::steady_timer gather(self->runtime_);
    for (;;) {
      // A sync costs about the same for one file as for many: while files
      // arrive fast, let a few gather first.
      co_await t->receive_lock.lock();
      const std::size_t waiting = t->receive.unsettled.size();
      t->receive_lock.unlock();
      if (waiting < kSettleBatch) {
        gather.expires_after(kSettleGather);
        co_await gather.async_wait(kTuple);
      }
      const std::string failure = co_await self->settle_received(t);
      if (!failure.empty()) self->fail_incoming(t, failure, true);
      co_await t->receive_lock.lock();
      const bool more = failure.empty() && !t->receive.unsettled.empty();
      if (!more) t->receive.settling = false;
      t->receive_lock.unlock();
      if (!more) co_return;
    }
  };
  asio::co_spawn(runtime_, std::move(task), asio::detached);
}

asio::awaitable<void> Server::receive_incoming_data(TlsStream& stream, FrameReader<TlsStream>& reader,
                                                    std::shared_ptr<IncomingTransfer> t, std::string peer_id,
                                                    DataOpen open, std::uint64_t number,
                                                    std::function<void()> close) {
  auto self = shared_from_this();
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  auto stop = [stopped, close] {
    stopped->store(true);
    close();
  };
  if (!admit_data(*t->record, t->slot, t->token, peer_id, open, number, stop, [](TransferState s) {
        return s == TransferState::Receiving || s == TransferState::Interrupted;
      })) {
    co_return;
  }
  t->generation.fetch_add(1);
  const std::size_t file_count = t->files.size();

  // Pick up where the last data connection stopped.
  std::string reopen_error;
  co_await t->receive_lock.lock();
  ReceiveState& rs = t->receive;
  rs.digest = std::make_unique<Sha256>();
  rs.byte_count = 0;
  rs.end_mark = false;
  if (rs.file_index < file_count && rs.partial) {
    const std::int64_t offered = t->files[rs.file_index].size;
    auto op5 = [&rs, offered] { return resume_partial(rs, offered).value_or(std::string()); };
    reopen_error = co_await blocking(std::move(op5));
  } else {
    rs.close_file();
  }
  std::vector<std::int64_t> have(file_count, 0);
  std::vector<std::uint32_t> done;
  if (rs.file_index < file_count) have[rs.file_index] = rs.byte_count;
  for (std::size_t i = 0; i < rs.file_index && i < file_count; ++i) done.push_back(static_cast<std::uint32_t>(i));
  std::uint64_t held = static_cast<std::uint64_t>(rs.byte_count);
  for (std::size_t i = 0; i < rs.file_index && i < file_count; ++i) held += static_cast<std::uint64_t>(t->files[i].size);
  t->receive_lock.unlock();
  if (!reopen_error.empty()) {
    t->slot.release(number);
    fail_incoming(t, "Couldn't continue the transfer: " + reopen_error, true);
    co_return;
  }

  const bool receiving = t->record->update([held](TransferInfo& i) {
    if (is_final(i.state)) return false;  // cancelled or failed meanwhile
    i.state = TransferState::Receiving;
    i.sent_bytes = held;
    return true;
  });
  if (!receiving) {
    t->slot.release(number);
    co_return;
  }
  emit_transfer(t->record, true);

  const std::string id = t->record->read([](const TransferInfo& i) { return i.id; });
  const Message ready = DataReady{id, have, done};
  auto encoded = encode_message(ready);
  bool ready_sent = false;
  if (encoded) {
    auto w = co_await write_frame(stream, as_bytes(*encoded));
    ready_sent = w.has_value();
  }
  if (!ready_sent) {
    t->slot.release(number);
    mark_incoming_interrupted(t);
    co_return;
  }

  IdleWatch idle(co_await asio::this_coro::executor, options_.data_idle_timeout);
  enum class End { Quiet, Failed, Completed, Broken };
  End end = End::Broken;
  std::string failure;
  // Frames are read ahead of the disk: while the blocking pool hashes and
  // writes one frame, this strand decrypts the next. The queue is short, so
  // a slow disk slows the sender through TCP rather than filling memory.
  struct Item {
    std::vector<std::uint8_t> data;
    bool end = false;
  };
  asio::experimental::channel<void(std::error_code, Item)> frames(co_await asio::this_coro::executor, 2);
  std::vector<std::vector<std::uint8_t>> spare;
  auto pump = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto frame = co_await reader.next_frame();
      idle.moved();
      Item item;
      if (!frame || !*frame) {
        item.end = true;
      } else {
        if (!spare.empty()) {
          item.data = std::move(spare.back());
          spare.pop_back();
        }
        item.data.assign((*frame)->begin(), (*frame)->end());
      }
      const bool last = item.end;
      auto [ec] = co_await frames.async_send(std::error_code(), std::move(item), kTuple);
      if (ec || last) break;
    }
  };
  auto receiving_now = [&t] {
    return t->record->read([](const TransferInfo& i) { return i.state; }) == TransferState::Receiving;
  };
  auto process = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto [receive_ec, item] = co_await frames.async_receive(kTuple);
      if (stopped->load()) {
        end = End::Quiet;
        break;
      }
      if (receive_ec || item.end) break;  // the connection ended or failed
      if (!receiving_now()) {
        end = End::Quiet;
        break;
      }
      const std::span<const std::uint8_t> payload = item.data;
      // Hands the buffer back for the next frame once this one is handled.
      struct Recycle {
        std::vector<std::vector<std::uint8_t>>& spare;
        std::vector<std::uint8_t>& data;
        ~Recycle() { spare.push_back(std::move(data)); }
      } recycle{spare, item.data};
      co_await t->receive_lock.lock();
      // Checked again under the lock: whoever ends the transfer takes this
      // lock after setting the final state, and nothing may follow it.
      if (stopped->load() || rs.file_index >= file_count || !receiving_now()) {
        t->receive_lock.unlock();
        end = End::Quiet;
        break;
      }
      const FileInfo& info = t->files[rs.file_index];
      const std::string& name = t->names[rs.file_index];
      if (rs.end_mark) {
        // The digest frame: verify, then hand the file over to be settled.
        if (rs.byte_count != info.size) {
          failure = quoted(name) + " is incomplete";
        } else {
          const Sha256Digest sum = rs.digest->finish();
          rs.digest = std::make_unique<Sha256>();
          if (payload.size() != 32 || std::memcmp(payload.data(), sum.data(), 32) != 0) {
            failure = quoted(name) + " was corrupted in transfer";
          } else if (!rs.partial || rs.fd < 0) {
            failure = "internal error";
          } else {
            rs.unsettled.push_back(VerifiedFile{rs.fd, *rs.partial, name});
            rs.fd = -1;
            rs.partial.reset();
          }
        }
        if (!failure.empty()) {
          t->receive_lock.unlock();
          end = End::Failed;
          break;
        }
        ++rs.file_index;
        rs.end_mark = false;
        rs.byte_count = 0;
        const bool last = rs.file_index == file_count;
        // Settled here at the end, or when too many wait; otherwise by a
        // task of its own while the next files arrive.
        const bool settle_now = last || rs.unsettled.size() >= kMaxUnsettledFiles;
        const bool start_settling = !settle_now && !rs.settling;
        if (start_settling) rs.settling = true;
        t->receive_lock.unlock();
        if (start_settling) keep_settling(t);
        if (settle_now) failure = co_await settle_received(t);
        if (!failure.empty()) {
          end = End::Failed;
          break;
        }
        if (last) {
          const bool completed = t->record->update([](TransferInfo& i) {
            if (is_final(i.state)) return false;
            i.sent_bytes = i.total_bytes;
            i.state = TransferState::Completed;
            return true;
          });
          if (completed) {
            send_to(t->peer_id, std::nullopt, FileComplete{id, true, std::nullopt});
            emit_transfer(t->record, true);
            end = End::Completed;
          } else {
            end = End::Quiet;
          }
          break;
        }
        continue;
      }
      if (payload.empty()) {
        // The end mark. A file with no content has no partial file yet.
        if (rs.fd < 0) {
          auto op7 = [&rs, folder = t->folder] { return create_partial(rs, folder); };
          failure = co_await blocking(std::move(op7));
        }
        rs.end_mark = true;
      } else {
        rs.byte_count += static_cast<std::int64_t>(payload.size());
        if (rs.byte_count > info.size) {
          failure = "The device sent more data than offered";
        } else {
          auto op8 = [&rs, payload, folder = t->folder]() -> std::string {
            if (rs.fd < 0) {
              std::string created = create_partial(rs, folder);
              if (!created.empty()) return created;
            }
            rs.digest->update(payload);
            std::size_t written = 0;
            while (written < payload.size()) {
              const ssize_t n = ::write(rs.fd, payload.data() + written, std::min<std::size_t>(payload.size() - written, kWritePiece));
              if (n < 0 && errno == EINTR) continue;
              if (n < 0) return save_error(errno_code());
              if (n == 0) return save_error(std::make_error_code(std::errc::io_error));
              written += static_cast<std::size_t>(n);
            }
            // Starts the disk writing what it has...
            if (rs.byte_count - rs.writeback_from >= kWritebackStep) {
              ::sync_file_range(rs.fd, rs.writeback_from, rs.byte_count - rs.writeback_from, SYNC_FILE_RANGE_WRITE);
              // ...and waits for the step before, so little is ever left
              // for the end and a slow disk slows the sender, not the sync.
              ::sync_file_range(rs.fd, rs.written_back, rs.writeback_from - rs.written_back,
                                SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
              rs.written_back = rs.writeback_from;
              rs.writeback_from = rs.byte_count;
            }
            return {};
          };
          failure = co_await blocking(std::move(op8));
          if (failure.empty()) {
            t->record->update([&](TransferInfo& i) { i.sent_bytes += payload.size(); });
            emit_transfer(t->record, false);
          }
        }
      }
      t->receive_lock.unlock();
      if (!failure.empty()) {
        end = End::Failed;
        break;
      }
      // A slow disk is not the device's silence.
      idle.moved();
    }
    idle.stop();
    // close() alone leaves a send that is already waiting in place.
    frames.cancel();
    frames.close();
    close();
  };
  {
    using namespace asio::experimental::awaitable_operators;
    co_await (pump() && process() && idle.run(close));
  }

  if (end == End::Broken) {
    // What was verified before the break counts as received: it is in place
    // before a new data connection asks what is held.
    failure = co_await settle_received(t);
    if (!failure.empty()) end = End::Failed;
  }
  // A connection that a newer one replaced leaves the transfer to it.
  const bool still_held = t->slot.release(number);
  if (end == End::Failed) {
    fail_incoming(t, failure, true);
  } else if (end == End::Broken && still_held) {
    mark_incoming_interrupted(t);
  }
  close();
}

}  // namespace tavo
