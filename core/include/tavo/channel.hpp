// An unbounded, ordered, many-sender one-receiver queue. Sending never blocks
// and never fails visibly: once the receiver is gone, values are discarded.
//
// Thread safety: senders may be copied and used from any thread; the receiver
// is used from one thread at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tavo {

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> queue;         // guarded by mu
  bool receiver_alive = true;  // guarded by mu
  std::function<void()> notify;  // guarded by mu; called after each send, outside mu
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  // Returns false when the value was discarded (no receiver).
  bool send(T value) const {
    if (!state_) return false;
    std::function<void()> notify;
    {
      std::lock_guard lock(state_->mu);
      if (!state_->receiver_alive) return false;
      state_->queue.push_back(std::move(value));
      notify = state_->notify;
    }
    state_->cv.notify_one();
    if (notify) notify();
    return true;
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  std::optional<T> try_receive() {
    std::lock_guard lock(state_->mu);
    return pop_locked();
  }

  // Waits up to `timeout` for a value.
  template <class Rep, class Period>
  std::optional<T> receive_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(state_->mu);
    state_->cv.wait_for(lock, timeout, [&] { return !state_->queue.empty(); });
    return pop_locked();
  }

  T receive() {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return !state_->queue.empty(); });
    return *pop_locked();
  }

  // Called (on the sender's thread, with no lock held) after every send; lets
  // a UI loop or an executor wake up without polling.
  void set_notify(std::function<void()> notify) {
    std::lock_guard lock(state_->mu);
    state_->notify = std::move(notify);
  }

 private:
  std::optional<T> pop_locked() {
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(state_->queue.front()));
    state_->queue.pop_front();
    return v;
  }

  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mu);
      state_->receiver_alive = false;
      state_->notify = nullptr;
      dropped.swap(state_->queue);
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace tavo
