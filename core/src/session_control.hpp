// How other tasks reach a registered session: its outgoing queue, and a
// cancellation that ends it. Private to the core.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <memory>

#include "outgoing_queue.hpp"

namespace tavo {

class Connection;

struct SessionControl {
  using Strand = asio::strand<asio::any_io_executor>;
  SessionControl(OutgoingQueue::Sender q, Strand s, std::weak_ptr<Connection> c)
      : queue(std::move(q)), strand(std::move(s)), connection(std::move(c)) {}

  OutgoingQueue::Sender queue;
  Strand strand;
  std::weak_ptr<Connection> connection;
  std::atomic<bool> cancelled{false};

  // Ends the session from any thread; safe after it has ended.
  void cancel();
};

}  // namespace tavo
