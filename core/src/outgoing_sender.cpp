// A data connection on which the PC sends: files are read ahead on the
// blocking pool and streamed as the receiver's holdings say, then the
// transfer waits for the device's confirmation.
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "outgoing_sender.hpp"

#include "os.hpp"

namespace tavo {
namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

// The descriptor of a regular file to be sent, or the refusal.
Expected<int, SendError> open_regular(const std::filesystem::path& path, const std::string& name,
                                      std::int64_t* size) {
  auto opened = os::open_regular_for_reading(path);
  if (!opened) {
    if (opened.error() == std::errc::invalid_argument) return unexpected(SendError::not_a_file(name));
    return unexpected(SendError::unreadable(name));
  }
  if (size != nullptr) *size = opened->size;
  return opened->file;
}

void SendCursor::close_file() {
  os::close_file(fd_);
  fd_ = os::kNoFile;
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
      auto n = os::read_at(fd_, payload.first(want), at);
      if (!n || *n == 0) return {Status::FileChanged};
      framer_->hash_held(payload.first(*n));
      at += static_cast<std::int64_t>(*n);
    }
  }
  std::size_t n = framer_->next_length();
  if (n > 0) {
    auto got = os::read_at(fd_, payload.first(n), framer_->offset());
    if (!got || *got == 0) return {Status::FileChanged};
    n = *got;
  }
  Chunk chunk{Status::Chunk, framer_->frame(buffer, n), n};
  if (framer_->finished()) {
    close_file();
    ++index_;
  }
  return chunk;
}

OutgoingSender::OutgoingSender(TransferService& server, std::shared_ptr<OutgoingTransfer> t, TlsSocket& stream,
                               FrameReader<TlsSocket>& reader, std::uint64_t number, std::function<void()> close)
    : DataConnectionTask(server, std::move(t), stream, reader, number, std::move(close),
                         server.options_.data_idle_timeout),
      grace_(stream.get_executor()) {}

asio::awaitable<void> OutgoingSender::run(const std::string& peer_id, const DataOpen& open) {
  using namespace asio::experimental::awaitable_operators;
  if (!admit(peer_id, open, [](TransferState s) { return !is_final(s); })) {
    co_return;
  }
  t_->generation.fetch_add(1);
  t_->awaiting_confirmation.store(false);

  // Where each file starts: what the receiver holds.
  std::vector<std::int64_t> sizes;
  for (const OutgoingFile& f : t_->files) sizes.push_back(f.size);
  SendPlan plan = plan_sending(sizes, open.have.value_or(std::vector<std::int64_t>{}),
                               open.done.value_or(std::vector<std::uint32_t>{}));
  t_->record->update([&](TransferInfo& i) {
    i.sent_bytes = plan.held;
    i.state = TransferState::Sending;
  });
  emit_transfer(t_->record, true);

  co_await (run_stream(std::move(plan)) && watch_receiver() && idle_.run(close_));
  finish();
}

// The next chunk is read from disk while the current one is written.
asio::awaitable<OutgoingSender::Outcome> OutgoingSender::stream_files(SendPlan plan) {
  using namespace asio::experimental::awaitable_operators;
  SendCursor cursor(t_->files, std::move(plan));
  std::vector<std::uint8_t> buffers[2];
  int current = 0;
  auto read_next = [&](int which) {
    return server_.blocking([&cursor, &buffer = buffers[which]] { return cursor.next(buffer); });
  };
  auto first = read_next(current);
  SendCursor::Chunk chunk = co_await std::move(first);
  for (;;) {
    if (chunk.status == SendCursor::Status::Finished) co_return Outcome::AllWritten;
    if (chunk.status == SendCursor::Status::FileChanged) co_return Outcome::FileChanged;
    auto write = write_framed_bytes(stream_, std::span<const std::uint8_t>(buffers[current].data(), chunk.length));
    auto read = read_next(1 - current);
    auto both = std::move(write) && std::move(read);
    auto [written, following] = co_await std::move(both);
    if (!written) co_return Outcome::Ended;
    idle_.moved();
    if (chunk.content > 0) {
      t_->record->update([n = chunk.content](TransferInfo& info) { info.sent_bytes += n; });
      emit_transfer(t_->record, false);
    }
    chunk = following;
    current = 1 - current;
  }
}

asio::awaitable<void> OutgoingSender::run_stream(SendPlan plan) {
  outcome_ = co_await stream_files(std::move(plan));
  // From here on the confirmation time-out bounds the wait.
  idle_.stop();
  streaming_over_ = true;
  if (outcome_ == Outcome::AllWritten) {
    // Our direction is finished; let the receiver read everything and
    // close, but not forever.
    std::error_code ignored;
    stream_.lowest_layer().shutdown(asio::socket_base::shutdown_send, ignored);
    grace_.expires_after(server_.options_.confirm_timeout);
    co_await grace_.async_wait(kTuple);
  }
  close_();
}

// The receiver says nothing on a data connection it reads from: any frame
// or its end stops the streaming.
asio::awaitable<void> OutgoingSender::watch_receiver() {
  co_await reader_.next_frame();
  grace_.cancel();
  if (!streaming_over_) close_();
}

void OutgoingSender::finish() {
  const std::uint64_t generation = t_->generation.load();
  const auto& t = t_;
  if (stopped_->load()) {
    // Whoever stopped us has set the state.
  } else if (outcome_ == Outcome::AllWritten) {
    t->awaiting_confirmation.store(true);
    auto timer = std::make_shared<asio::steady_timer>(server_.runtime_, server_.options_.confirm_timeout);
    timer->async_wait([timer, t, generation](std::error_code ec) {
      if (ec || t->generation.load() != generation || !t->awaiting_confirmation.load()) return;
      if (t->record->finish(TransferState::Failed, "No confirmation from the device")) emit_transfer(t->record, true);
    });
  } else if (outcome_ == Outcome::FileChanged) {
    if (t->record->finish(TransferState::Failed, "A file changed or disappeared while sending")) {
      emit_transfer(t->record, true);
    }
  } else if (t->cancelled.load()) {
    if (t->record->finish(TransferState::Cancelled)) emit_transfer(t->record, true);
  } else if (t->slot.release(number_)) {
    // Broken, idle or closed by the receiver; a connection that a newer one
    // replaced leaves the transfer to it.
    server_.mark_outgoing_interrupted(t);
  }
  t->slot.release(number_);
}

}  // namespace tavo
