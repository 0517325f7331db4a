// The outgoing queue of a session, on either side: unbounded, first in first
// out, fed from any thread, drained by the session's one writer. Pushing
// never blocks; once the session is gone it is silently refused.
//
// Ownership: the queue belongs to its session; Senders share its state and
// may outlive it.
// Thread safety: push, push_last and close from any thread; pop from the
// writer only.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tavo {

template <class T>
class AsyncQueue {
 public:
  struct Entry {
    T value;
    bool last = false;  // nothing follows it: the writer ends after it
  };

 private:
  struct State {
    explicit State(asio::any_io_executor ex) : bell(std::move(ex), 1) {}
    std::mutex mu;
    std::deque<Entry> entries;  // guarded by mu
    bool accepting = true;      // guarded by mu; false after a last entry or close
    bool closed = false;        // guarded by mu
    // Holds at most one wake-up; a push rings it when the writer may sleep.
    asio::experimental::concurrent_channel<void(std::error_code, bool)> bell;

    bool push(T value, bool last) {
      {
        std::lock_guard lock(mu);
        if (!accepting) return false;
        entries.push_back(Entry{std::move(value), last});
        if (last) accepting = false;
      }
      bell.try_send(std::error_code(), true);
      return true;
    }
  };

 public:
  // A handle that other tasks and threads push through.
  class Sender {
   public:
    Sender() = default;
    // False once the queue takes nothing more.
    bool push(T value) const { return state_ && state_->push(std::move(value), false); }
    // Queues a last entry; later pushes are refused.
    bool push_last(T value) const { return state_ && state_->push(std::move(value), true); }

   private:
    friend class AsyncQueue;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  explicit AsyncQueue(asio::any_io_executor ex) : state_(std::make_shared<State>(std::move(ex))) {}
  ~AsyncQueue() { close(); }
  AsyncQueue(const AsyncQueue&) = delete;
  AsyncQueue& operator=(const AsyncQueue&) = delete;

  Sender sender() const { return Sender(state_); }
  bool push(T value) const { return state_->push(std::move(value), false); }
  bool push_last(T value) const { return state_->push(std::move(value), true); }

  // The next entry, or nullopt once the queue is closed.
  asio::awaitable<std::optional<Entry>> pop() {
    for (;;) {
      {
        std::lock_guard lock(state_->mu);
        if (state_->closed) co_return std::nullopt;
        if (!state_->entries.empty()) {
          std::optional<Entry> e(std::move(state_->entries.front()));
          state_->entries.pop_front();
          co_return e;
        }
      }
      auto [ec, unused] = co_await state_->bell.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return std::nullopt;
    }
  }

  // Discards what is queued; later pushes fail and a waiting pop returns.
  void close() {
    std::deque<Entry> dropped;
    {
      std::lock_guard lock(state_->mu);
      if (state_->closed) return;
      state_->closed = true;
      state_->accepting = false;
      dropped.swap(state_->entries);
    }
    state_->bell.close();
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tavo
