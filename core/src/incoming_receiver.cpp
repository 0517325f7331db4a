// A data connection on which the PC receives.
#include "incoming_receiver.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

namespace tavo {
namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

asio::awaitable<void> IncomingReceiver::run(const std::string& peer_id, const DataOpen& open) {
  if (!admit(peer_id, open, [](TransferState s) {
        return s == TransferState::Receiving || s == TransferState::Interrupted;
      })) {
    co_return;
  }
  t_->generation.fetch_add(1);

  const ReceiveResult resumed = co_await resume();
  if (!resumed) {
    t_->slot.release(number_);
    server_.fail_incoming(t_, "Couldn't continue the transfer: " + resumed.error(), true);
    co_return;
  }
  if (!co_await say_ready()) co_return;

  {
    using namespace asio::experimental::awaitable_operators;
    co_await (pump() && process() && idle_.run(close_));
  }
  if (end_ == End::Broken) co_await settle_after_break();
  // A connection that a newer one replaced leaves the transfer to it.
  const bool still_held = t_->slot.release(number_);
  if (end_ == End::Failed) {
    server_.fail_incoming(t_, failure_, true);
  } else if (end_ == End::Broken && still_held) {
    server_.mark_incoming_interrupted(t_);
  }
  close_();
}

// Picks up where the last data connection stopped.
asio::awaitable<ReceiveResult> IncomingReceiver::resume() {
  AsyncLock held = co_await t_->receive_lock.lock();
  ReceiveState& rs = t_->receive;
  rs.verifier.restart_file();
  if (rs.verifier.all_verified() || !rs.partial) {
    rs.close_file();
    co_return ReceiveResult{};
  }
  const std::int64_t offered = t_->files[rs.verifier.file_index()].size;
  auto op = [&rs, offered] { return resume_partial(rs, offered); };
  co_return co_await server_.blocking(std::move(op));
}

// Publishes Receiving with what is held and answers data_ready; false when
// the reading must not start.
asio::awaitable<bool> IncomingReceiver::say_ready() {
  Holdings holdings;
  std::uint64_t held = 0;
  {
    AsyncLock lock = co_await t_->receive_lock.lock();
    const StreamVerifier& v = t_->receive.verifier;
    holdings = holdings_of(v.file_count(), v.file_index(), v.byte_count());
    std::vector<std::int64_t> sizes;
    for (const FileInfo& f : t_->files) sizes.push_back(f.size);
    held = bytes_held(sizes, v.file_index(), v.byte_count());
  }
  const bool receiving_now = t_->record->update([held](TransferInfo& i) {
    if (is_final(i.state)) return false;  // cancelled or failed meanwhile
    i.state = TransferState::Receiving;
    i.sent_bytes = held;
    return true;
  });
  if (!receiving_now) {
    t_->slot.release(number_);
    co_return false;
  }
  emit_transfer(t_->record, true);

  const std::string id = t_->record->read([](const TransferInfo& i) { return i.id; });
  const Message ready = DataReady{id, std::move(holdings.have), std::move(holdings.done)};
  auto encoded = encode_message(ready);
  bool sent = false;
  if (encoded) {
    auto written = co_await write_frame(stream_, as_bytes(*encoded));
    sent = written.has_value();
  }
  if (!sent) {
    t_->slot.release(number_);
    server_.mark_incoming_interrupted(t_);
  }
  co_return sent;
}

// Reads frames ahead of the disk: while the blocking pool hashes and writes
// one frame, this strand decrypts the next.
asio::awaitable<void> IncomingReceiver::pump() {
  for (;;) {
    auto frame = co_await reader_.next_frame();
    idle_.moved();
    ReadAhead item;
    if (!frame || !*frame) {
      item.end = true;
    } else {
      if (!spare_.empty()) {
        item.data = std::move(spare_.back());
        spare_.pop_back();
      }
      item.data.assign((*frame)->begin(), (*frame)->end());
    }
    const bool last = item.end;
    auto [ec] = co_await frames_.async_send(std::error_code(), std::move(item), kTuple);
    if (ec || last) break;
  }
}

asio::awaitable<void> IncomingReceiver::process() {
  for (;;) {
    auto [receive_ec, item] = co_await frames_.async_receive(kTuple);
    if (stopped_->load()) {
      end_ = End::Quiet;
      break;
    }
    if (receive_ec || item.end) break;  // the connection ended or failed
    if (!receiving()) {
      end_ = End::Quiet;
      break;
    }
    const bool go_on = co_await take(item.data);
    spare_.push_back(std::move(item.data));
    if (!go_on) break;
    // A slow disk is not the device's silence.
    idle_.moved();
  }
  idle_.stop();
  // close() alone leaves a send that is already waiting in place.
  frames_.cancel();
  frames_.close();
  close_();
}

asio::awaitable<bool> IncomingReceiver::take(std::span<const std::uint8_t> payload) {
  AsyncLock held = co_await t_->receive_lock.lock();
  ReceiveState& rs = t_->receive;
  // Checked again under the lock: whoever ends the transfer, or a newer data
  // connection, takes this lock after setting the final state or the stop
  // flag, and nothing may follow that.
  if (stopped_->load() || rs.verifier.all_verified() || !receiving()) {
    end_ = End::Quiet;
    co_return false;
  }
  const std::size_t index = rs.verifier.file_index();
  using Verdict = StreamVerifier::Verdict;
  const Verdict verdict = rs.verifier.feed(payload);
  switch (verdict) {
    case Verdict::Content: {
      auto op = [&rs, payload, folder = t_->folder] { return write_content(rs, payload, folder); };
      ReceiveResult written = co_await server_.blocking(std::move(op));
      if (!written) co_return fail(written.error());
      t_->record->update([n = payload.size()](TransferInfo& i) { i.sent_bytes += n; });
      emit_transfer(t_->record, false);
      co_return true;
    }
    case Verdict::EndMark: {
      // A file with no content has no partial file yet.
      if (rs.fd >= 0) co_return true;
      auto op = [&rs, folder = t_->folder] { return create_partial(rs, folder); };
      ReceiveResult created = co_await server_.blocking(std::move(op));
      if (!created) co_return fail(created.error());
      co_return true;
    }
    case Verdict::Verified:
      if (!rs.partial || rs.fd < 0) co_return fail("internal error");
      rs.unsettled.push_back(VerifiedFile{rs.fd, *rs.partial, t_->names[index]});
      rs.fd = -1;
      rs.partial.reset();
      co_return co_await file_verified(std::move(held));
    default:
      co_return fail(data_failure_text(verdict, t_->names[index], "device"));
  }
}

// Hands a verified file over to be settled: here at the end, or when too
// many wait; otherwise by a task of its own while the next files arrive.
asio::awaitable<bool> IncomingReceiver::file_verified(AsyncLock held) {
  ReceiveState& rs = t_->receive;
  const bool last = rs.verifier.all_verified();
  const bool settle_now = last || rs.unsettled.size() >= kMaxUnsettledFiles;
  const bool start_settling = !settle_now && !rs.settling;
  if (start_settling) rs.settling = true;
  held.unlock();
  if (start_settling) server_.keep_settling(t_);
  if (settle_now) {
    ReceiveResult settled = co_await server_.settle_received(t_);
    if (!settled) co_return fail(settled.error());
  }
  if (!last) co_return true;
  const bool completed = t_->record->update([](TransferInfo& i) {
    if (is_final(i.state)) return false;
    i.sent_bytes = i.total_bytes;
    i.state = TransferState::Completed;
    return true;
  });
  if (completed) {
    const std::string id = t_->record->read([](const TransferInfo& i) { return i.id; });
    server_.send_to(t_->peer_id, FileComplete{id, true, std::nullopt});
    emit_transfer(t_->record, true);
  }
  end_ = completed ? End::Completed : End::Quiet;
  co_return false;
}

// What was verified before a break counts as received: it is in place
// before a new data connection asks what is held.
asio::awaitable<void> IncomingReceiver::settle_after_break() {
  ReceiveResult settled = co_await server_.settle_received(t_);
  if (!settled) fail(settled.error());
}

}  // namespace tavo
