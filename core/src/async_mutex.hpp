// A lock that coroutines wait for without blocking a thread, and its guard.
// Private to the core.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

#include <utility>

namespace tavo {

class AsyncMutex;

// Holds an AsyncMutex until destroyed or unlock()ed; movable, so it can be
// returned from the awaitable that took the lock.
class [[nodiscard]] AsyncLock {
 public:
  AsyncLock() = default;
  explicit AsyncLock(AsyncMutex* mutex) : mutex_(mutex) {}
  AsyncLock(AsyncLock&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
  AsyncLock& operator=(AsyncLock&& other) noexcept {
    if (this != &other) {
      unlock();
      mutex_ = std::exchange(other.mutex_, nullptr);
    }
    return *this;
  }
  ~AsyncLock() { unlock(); }
  void unlock();

 private:
  AsyncMutex* mutex_ = nullptr;
};

class AsyncMutex {
 public:
  explicit AsyncMutex(asio::any_io_executor ex) : token_(std::move(ex), 1) { token_.try_send(std::error_code(), true); }

  // Waits for the lock; it is released when the returned guard goes.
  asio::awaitable<AsyncLock> lock() {
    co_await token_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    co_return AsyncLock(this);
  }

 private:
  friend class AsyncLock;
  void release() { token_.try_send(std::error_code(), true); }

  asio::experimental::concurrent_channel<void(std::error_code, bool)> token_;
};

inline void AsyncLock::unlock() {
  if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->release();
}

}  // namespace tavo
