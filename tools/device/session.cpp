/*
 * Carries a device's messages to and from a PC, starting with a hello exchange on the bare
 * connection. After that, two coroutines share one strand: one reads, answers pings and passes
 * other messages to the handler, while the other writes what the queue holds. Pings are answered
 * through that same queue. Failures, a clean close by the PC and requests to end all go through
 * stop(), and the end handler runs once both loops have returned.
 */
#include "session.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <optional>

namespace tavo::device {

asio::awaitable<Expected<Hello, std::string>> exchange_hello(PcConnection& conn, const Hello& mine) {
  using Result = Expected<Hello, std::string>;
  auto sent = co_await conn.send(mine);
  if (!sent) co_return Result(unexpected("can't send hello: " + sent.error()));
  auto received = co_await conn.receive();
  if (!received) co_return Result(unexpected("can't read the PC's hello: " + received.error()));
  if (!*received) co_return Result(unexpected(std::string("the PC closed the connection")));
  Message& message = (*received)->message;
  if (auto* hello = std::get_if<Hello>(&message)) co_return Result(std::move(*hello));
  if (auto* error = std::get_if<ErrorBody>(&message)) {
    co_return Result(unexpected("the PC refused: " + error->message + " (" + error->code + ")"));
  }
  co_return Result(unexpected("the PC sent " + std::string(type_string(message)) + " instead of hello"));
}

std::shared_ptr<Session> Session::start(std::shared_ptr<PcConnection> conn, MessageHandler on_message,
                                        EndHandler on_end) {
  // The constructor is private, so std::make_shared could not reach it.
  std::shared_ptr<Session> session(new Session(std::move(conn), std::move(on_message), std::move(on_end)));
  asio::co_spawn(session->strand_, session->run(session), asio::detached);
  return session;
}

// The queue is built on strand_, and strand_ on conn_'s executor, so the members must stay
// declared in that order.
Session::Session(std::shared_ptr<PcConnection> conn, MessageHandler on_message, EndHandler on_end)
    : conn_(std::move(conn)),
      strand_(asio::make_strand(conn_->stream().get_executor())),
      queue_(std::make_unique<AsyncQueue<Message>>(strand_)),
      on_message_(std::move(on_message)),
      on_end_(std::move(on_end)) {}

Session::~Session() = default;

bool Session::send(Message message) { return queue_->push(std::move(message)); }

bool Session::send_then_close(Message message) { return queue_->push_last(std::move(message)); }

void Session::close() {
  queue_->close();
  // stop() touches strand-only state, so it is posted rather than called from the caller's thread.
  // The captured pointer keeps the session alive until it runs.
  asio::post(strand_, [self = shared_from_this()] { self->stop(SessionEnd{SessionEnd::Reason::Requested, {}}); });
}

asio::awaitable<void> Session::run([[maybe_unused]] std::shared_ptr<Session> self) {
  using namespace asio::experimental::awaitable_operators;
  // Waits for both loops. stop() closes the queue as well as the connection, so neither loop stays
  // suspended after the other ends.
  co_await (reader_loop() && writer_loop());
  if (on_end_) {
    // Moved to a local so the session no longer holds the handler's captures, which may include a
    // pointer back to the session.
    EndHandler handler = std::move(on_end_);
    handler(end_);
  }
}

void Session::stop(SessionEnd why) {
  // Closing the connection makes a pending read or write fail; that late error must not replace a
  // reason such as Requested.
  if (stopped_) return;
  stopped_ = true;
  end_ = std::move(why);
  queue_->close();
  conn_->close();  // aborts the pending read and write
}

asio::awaitable<void> Session::reader_loop() {
  while (!stopped_) {
    auto received = co_await conn_->receive();
    // stop() may have run during the await, so a message that arrives then is dropped, not handed
    // on.
    if (stopped_) break;
    if (!received) {
      stop(SessionEnd{SessionEnd::Reason::Failed, received.error()});
      break;
    }
    if (!*received) {
      stop(SessionEnd{SessionEnd::Reason::PcClosed, {}});
      break;
    }
    Envelope envelope = std::move(**received);
    if (const auto* ping = std::get_if<Ping>(&envelope.message)) {
      // Through the queue: the writer is the only one that writes frames.
      queue_->push(Pong{{ping->seq}});
      continue;
    }
    if (on_message_) on_message_(std::move(envelope));
  }
}

asio::awaitable<void> Session::writer_loop() {
  while (!stopped_) {
    auto item = co_await queue_->pop();
    if (!item || stopped_) break;
    auto written = co_await conn_->send(item->value);
    if (stopped_) break;
    if (!written) {
      stop(SessionEnd{SessionEnd::Reason::Failed, "can't write to the PC: " + written.error()});
      break;
    }
    // Checked only after a successful write, so closing the connection cannot cut off the last
    // message.
    if (item->last) {
      stop(SessionEnd{SessionEnd::Reason::Requested, {}});
      break;
    }
  }
}

}  // namespace tavo::device
