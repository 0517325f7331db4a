// How other tasks reach a registered session: its outgoing queue, and a
// cancellation that ends it. Private to the core.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <memory>

#include <optional>

#include "tavo/async_queue.hpp"
#include "tavo/protocol.hpp"

namespace tavo {

class Connection;

// What a session's one writer sends next.
struct Outgoing {
  std::optional<Message> message;  // none: only the end of the session
  // For the last entry: the peer gets the close delay to read what was
  // written before the connection closes.
  bool linger = false;
};
using OutgoingQueue = AsyncQueue<Outgoing>;

struct SessionControl {
  using Strand = asio::strand<asio::any_io_executor>;
  SessionControl(OutgoingQueue::Sender q, Strand s, std::weak_ptr<Connection> c)
      : queue(std::move(q)), strand(std::move(s)), connection(std::move(c)) {}

  OutgoingQueue::Sender queue;

  // Queues a message; false once the session takes nothing more.
  bool send(Message message) const { return queue.push(Outgoing{std::move(message)}); }
  Strand strand;
  std::weak_ptr<Connection> connection;
  std::atomic<bool> cancelled{false};

  // Ends the session from any thread; safe after it has ended.
  void cancel();
};

}  // namespace tavo
