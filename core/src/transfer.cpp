/*
 * Keeps the state of one transfer and turns its changes into events. A TransferRecord holds the
 * info under its own lock and does not leave a final state through finish or set_state.
 * emit_transfer has the record's publisher send a copy, at once or, for progress that follows too
 * closely, through one delayed timer. Callers change the record first and emit afterwards, forced
 * for state changes, because only a forced emit may publish a final state. Once that is out, the
 * publisher sends nothing more.
 */
#include "tavo/transfer_record.hpp"

#include <cassert>
#include <system_error>

#include <asio/steady_timer.hpp>

namespace tavo {

std::string_view state_name(TransferState state) {
  switch (state) {
    case TransferState::Offered: return "Offered";
    case TransferState::Sending: return "Sending";
    case TransferState::Receiving: return "Receiving";
    case TransferState::Interrupted: return "Interrupted";
    case TransferState::Completed: return "Completed";
    case TransferState::Declined: return "Declined";
    case TransferState::Cancelled: return "Cancelled";
    case TransferState::Failed: return "Failed";
  }
  return "Failed";
}

std::string_view direction_name(Direction direction) {
  return direction == Direction::Outgoing ? "Outgoing" : "Incoming";
}

bool is_final(TransferState state) {
  switch (state) {
    case TransferState::Completed:
    case TransferState::Declined:
    case TransferState::Cancelled:
    case TransferState::Failed:
      return true;
    case TransferState::Offered:
    case TransferState::Sending:
    case TransferState::Receiving:
    case TransferState::Interrupted:
      return false;
  }
  // Reached only by a value outside the enum; counting it as final makes finish and set_state
  // leave such a record alone.
  return true;
}

// Dating the last emission five seconds back lets the first unforced update out at once, provided
// the progress interval is no longer than that.
TransferPublisher::TransferPublisher(EventSender events, asio::any_io_executor runtime,
                                     PublishOptions options)
    : events_(std::move(events)),
      runtime_(std::move(runtime)),
      options_(options),
      last_emit_(options_.clock() - std::chrono::seconds(5)) {}

TransferRecord::TransferRecord(TransferInfo info, EventSender events,
                               asio::any_io_executor runtime, PublishOptions options)
    : info_(std::move(info)), publisher_(std::move(events), std::move(runtime), options) {}

TransferInfo TransferRecord::snapshot() const {
  std::lock_guard lock(mu_);
  return info_;
}

// The first ending wins: a later one gets false and changes neither state nor reason. The reason
// is stored for Failed alone.
bool TransferRecord::finish(TransferState state, std::string reason) {
  assert(is_final(state));
  if (!is_final(state)) return false;
  std::lock_guard lock(mu_);
  if (is_final(info_.state)) return false;
  info_.state = state;
  if (state == TransferState::Failed) info_.reason = std::move(reason);
  return true;
}

bool TransferRecord::set_state(TransferState state) {
  assert(!is_final(state));
  if (is_final(state)) return false;
  std::lock_guard lock(mu_);
  if (is_final(info_.state)) return false;
  info_.state = state;
  return true;
}

// The snapshot is taken under the publish lock, so a later event does not carry an older state
// than the one before it.
void TransferPublisher::publish(const TransferRecord& record, bool may_be_final) {
  std::lock_guard lock(publish_mu_);
  if (final_published_) return;
  TransferInfo copy = record.snapshot();
  if (is_final(copy.state)) {
    // An unforced call stays silent here and leaves the flag down, so the forced emit of whoever
    // ended the transfer still goes out.
    if (!may_be_final) return;
    final_published_ = true;
  }
  events_.send(event::Transfer{std::move(copy)});
}

// Given a runtime and an interval of 100 ms, an unforced update 40 ms after the last emission is
// held back and one after 120 ms goes straight out; a forced one does not wait.
void emit_transfer(const std::shared_ptr<TransferRecord>& record, bool forced) {
  TransferPublisher& pub = record->publisher();
  bool hold_back = false;
  {
    std::lock_guard lock(pub.last_emit_mu_);
    const auto now = pub.options_.clock();
    // Without a runtime nothing can be delayed: publish now rather than lose
    // the update.
    hold_back = !forced && pub.runtime_ && now - pub.last_emit_ < pub.options_.progress_interval;
    if (!hold_back) pub.last_emit_ = now;
  }

  if (hold_back) {
    // One delayed publication at a time; it reads the record when it runs,
    // so every update held back until then is included.
    if (pub.flush_pending_.exchange(true)) return;
    auto timer = std::make_shared<asio::steady_timer>(pub.runtime_,
                                                      pub.options_.progress_flush_delay);
    timer->async_wait([timer, record](const std::error_code&) {
      // An exchange, not a store: it pairs with the exchange of every
      // emitter that found the flag set, so their updates are in the copy.
      TransferPublisher& p = record->publisher();
      p.flush_pending_.exchange(false);
      {
        std::lock_guard lock(p.last_emit_mu_);
        p.last_emit_ = p.options_.clock();
      }
      p.publish(*record, false);
    });
    return;
  }
  pub.publish(*record, forced);
}

std::string SendError::text() const {
  switch (kind) {
    case Kind::NotReachable: return "that device isn't connected or can't receive files";
    case Kind::NotAFile: return "\u201C" + name + "\u201D is not a file";
    case Kind::Unreadable: return "\u201C" + name + "\u201D can't be read";
    case Kind::NothingToSend: return "nothing to send";
    case Kind::TooManyFiles: return "too many files";
  }
  return "nothing to send";
}

}  // namespace tavo
