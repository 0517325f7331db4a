// The live record of one file transfer and the rules by which it is
// published to the application as Transfer events. Internal to the core,
// shared with the tools' device (which keeps records of its own); the
// application sees TransferInfo and events only.
//
// Ownership: a TransferRecord is shared (std::shared_ptr) by the registry
// entries of its transfer; a delayed publication keeps it alive until it runs.
// Thread safety: everything here may be used from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <asio/any_io_executor.hpp>

#include "tavo/events.hpp"
#include "tavo/transfer_info.hpp"

namespace tavo {

class TransferRecord;
void emit_transfer(const std::shared_ptr<TransferRecord>& record, bool forced);

// The publication state of one record (see emit_transfer).
class TransferPublisher {
 public:
  // `runtime` runs the delayed publications; with an empty executor nothing
  // can be delayed and every publication goes out at once.
  TransferPublisher(EventSender events, asio::any_io_executor runtime,
                    PublishOptions options = {});
  TransferPublisher(const TransferPublisher&) = delete;
  TransferPublisher& operator=(const TransferPublisher&) = delete;

  // Whether a delayed publication is scheduled.
  bool flush_pending() const { return flush_pending_.load(); }

 private:
  friend void emit_transfer(const std::shared_ptr<TransferRecord>& record, bool forced);
  // Sends a copy of the record. `may_be_final`: whoever moved the record to
  // a final state publishes it, after adding what belongs to it; a progress
  // update or a delayed flush that finds the record final leaves it to them.
  void publish(const TransferRecord& record, bool may_be_final);

  EventSender events_;
  asio::any_io_executor runtime_;
  PublishOptions options_;
  std::mutex last_emit_mu_;
  // Starts 5 s in the past so that the first publication is never held back.
  std::chrono::steady_clock::time_point last_emit_;  // guarded by last_emit_mu_
  std::atomic<bool> flush_pending_{false};
  // Publications go out one at a time, in the order their copies were taken.
  std::mutex publish_mu_;
  bool final_published_ = false;  // guarded by publish_mu_
};

class TransferRecord {
 public:
  TransferRecord(TransferInfo info, EventSender events, asio::any_io_executor runtime,
                 PublishOptions options = {});
  TransferRecord(const TransferRecord&) = delete;
  TransferRecord& operator=(const TransferRecord&) = delete;

  // A full copy of the record.
  TransferInfo snapshot() const;

  // Runs f(TransferInfo&) under the record lock and returns its result.
  // REQUIRES: f only reads or changes fields: it sends no event, does no I/O
  // and takes no lock other than a data-connection slot lock.
  template <class F>
  decltype(auto) update(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(info_);
  }

  // Runs f(const TransferInfo&) under the record lock; same rules as update.
  template <class F>
  decltype(auto) read(F&& f) const {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(std::as_const(info_));
  }

  // Moves a transfer that is not final into `state`, which must be final:
  // the first final state wins. `reason` is kept for Failed and ignored
  // otherwise. Returns false, changing nothing, when the record was already
  // final (or `state` is not final). The caller publishes, forced, only on true.
  bool finish(TransferState state, std::string reason = {});

  // Moves a transfer that is not final into the non-final `state`; a final
  // record never changes again. Returns whether the state was set.
  bool set_state(TransferState state);

  TransferPublisher& publisher() { return publisher_; }
  const TransferPublisher& publisher() const { return publisher_; }

 private:
  mutable std::mutex mu_;
  TransferInfo info_;  // guarded by mu_
  TransferPublisher publisher_;
};

// Publishes the record as a Transfer event: at once when forced (every state
// change), otherwise at most once per progress interval (byte progress), and
// a held-back update is published progress_flush_delay later with whatever
// the record holds then, so the last progress is never lost. Sends with no
// lock held; events are dropped when the application's receiver is gone.
// A final state is published once, by whoever set it (a forced publication);
// nothing about the transfer is published after it.
void emit_transfer(const std::shared_ptr<TransferRecord>& record, bool forced);

}  // namespace tavo
