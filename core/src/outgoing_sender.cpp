// A data connection on which the PC sends: files are read ahead on the
// blocking pool and streamed as the receiver's holdings say, then the
// transfer waits for the device's confirmation.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "server_transfers.hpp"

namespace tavo {
namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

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

void SendCursor::close_file() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

SendCursor::Chunk SendCursor::next(std::vector<std::uint8_t>& buffer) {
  buffer.resize(FileFramer::kBufferSize);
  while (index_ < files_.size() && plan_.skip[index_]) ++index_;
  if (index_ >= files_.size()) return {};
  const OutgoingFile& f = files_[index_];
  const std::span<std::uint8_t> payload = FileFramer::payload(buffer);
  if (fd_ < 0) {
    // Checked again: a file replaced by a FIFO since the offer must fail
    // the transfer, not hold a thread of the blocking pool.
    auto fd = open_regular(f.path, f.name, nullptr);
    if (!fd) return {Status::FileChanged};
    fd_ = *fd;
    framer_.emplace(f.size, plan_.start[index_]);
    // The digest covers the whole file: hash what the receiver holds first.
    for (std::int64_t at = 0; at < framer_->start();) {
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(framer_->start() - at, CHUNK_SIZE));
      const ssize_t n = ::pread(fd_, payload.data(), want, at);
      if (n <= 0) return {Status::FileChanged};
      framer_->hash_held(payload.first(static_cast<std::size_t>(n)));
      at += n;
    }
  }
  std::size_t n = framer_->next_length();
  if (n > 0) {
    const ssize_t got = ::pread(fd_, payload.data(), n, framer_->offset());
    if (got <= 0) return {Status::FileChanged};
    n = static_cast<std::size_t>(got);
  }
  Chunk chunk{Status::Chunk, framer_->frame(buffer, n), n};
  if (framer_->finished()) {
    close_file();
    ++index_;
  }
  return chunk;
}

asio::awaitable<void> ServerCore::serve_outgoing_data(TlsStream& stream, FrameReader<TlsStream>& reader,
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

  // Where each file starts: what the receiver holds.
  std::vector<std::int64_t> sizes;
  for (const OutgoingFile& f : t->files) sizes.push_back(f.size);
  SendPlan plan = plan_sending(sizes, open.have.value_or(std::vector<std::int64_t>{}),
                               open.done.value_or(std::vector<std::uint32_t>{}));
  t->record->update([&](TransferInfo& i) {
    i.sent_bytes = plan.held;
    i.state = TransferState::Sending;
  });
  emit_transfer(t->record, true);

  enum class Outcome { AllWritten, FileChanged, Ended };
  bool receiver_spoke = false;

  IdleWatch idle(co_await asio::this_coro::executor, options_.data_idle_timeout);
  // The next chunk is read from disk while the current one is written.
  auto stream_files = [&]() -> asio::awaitable<Outcome> {
    SendCursor cursor(t->files, std::move(plan));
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

void ServerCore::mark_outgoing_interrupted(const std::shared_ptr<OutgoingTransfer>& t) {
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

}  // namespace tavo
