// The threads that file work runs on, so it never holds up the runtime's two
// threads: opens, reads, writes, syncs and renames. Private to the core.
//
// Ownership: shared by the ServerCore, its TransferService and their tasks.
// Thread safety: run() from any task.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <type_traits>
#include <utility>

namespace tavo {

class BlockingPool {
 public:
  // A sync that ends a received file can hold a thread for a while; the
  // others keep reading and writing for the transfers around it.
  explicit BlockingPool(std::size_t threads = 4) : pool_(threads) {}

  // Runs f() on the pool and resumes with its result.
  template <class F>
  asio::awaitable<std::invoke_result_t<F>> run(F f) {
    using R = std::invoke_result_t<F>;
    // Named first: g++ 12 mishandles temporaries built inside co_await.
    auto task = [f = std::move(f)]() mutable -> asio::awaitable<R> { co_return f(); };
    auto spawned = asio::co_spawn(pool_, std::move(task), asio::use_awaitable);
    co_return co_await std::move(spawned);
  }

  // Runs f() on the pool without waiting for it.
  template <class F>
  void post(F f) {
    asio::post(pool_, std::move(f));
  }

 private:
  asio::thread_pool pool_;
};

}  // namespace tavo
