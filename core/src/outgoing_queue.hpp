// A session's outgoing queue: unbounded, first in first out, fed from any
// thread, drained by the session's writer on its strand. Queueing never blocks
// and, once the session is gone, is silently without effect.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "tavo/protocol.hpp"

namespace tavo {

class OutgoingQueue {
  struct State {
    explicit State(asio::any_io_executor ex) : bell(std::move(ex), 1) {}
    std::mutex mu;
    std::deque<Message> messages;  // guarded by mu
    bool closed = false;           // guarded by mu
    // Holds at most one wake-up; a push rings it when the consumer may sleep.
    asio::experimental::concurrent_channel<void(std::error_code, bool)> bell;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    // False when the session no longer reads its queue.
    bool push(Message m) const {
      if (!state_) return false;
      {
        std::lock_guard lock(state_->mu);
        if (state_->closed) return false;
        state_->messages.push_back(std::move(m));
      }
      state_->bell.try_send(std::error_code(), true);
      return true;
    }

   private:
    friend class OutgoingQueue;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  explicit OutgoingQueue(asio::any_io_executor ex) : state_(std::make_shared<State>(std::move(ex))) {}
  ~OutgoingQueue() { close(); }
  OutgoingQueue(const OutgoingQueue&) = delete;
  OutgoingQueue& operator=(const OutgoingQueue&) = delete;

  Sender sender() const { return Sender(state_); }

  // The next message, or nullopt once the queue is closed.
  asio::awaitable<std::optional<Message>> pop() {
    for (;;) {
      {
        std::lock_guard lock(state_->mu);
        if (state_->closed) co_return std::nullopt;
        if (!state_->messages.empty()) {
          std::optional<Message> m(std::move(state_->messages.front()));
          state_->messages.pop_front();
          co_return m;
        }
      }
      auto [ec, unused] = co_await state_->bell.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return std::nullopt;
    }
  }

  // Discards what is queued; later pushes fail and a waiting pop returns.
  void close() {
    std::deque<Message> dropped;
    {
      std::lock_guard lock(state_->mu);
      if (state_->closed) return;
      state_->closed = true;
      dropped.swap(state_->messages);
    }
    state_->bell.close();
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tavo
