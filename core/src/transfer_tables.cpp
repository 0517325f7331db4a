// What every data connection shares, whichever way it streams: the idle
// rule and the checks before it may touch a transfer.
#include "transfer_tables.hpp"

#include <asio/this_coro.hpp>

#include <utility>

namespace tavo {
namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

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


}  // namespace tavo
