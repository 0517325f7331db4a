#include "session.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <deque>
#include <mutex>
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

// Unbounded, fed from any thread, drained by the writer on the strand. Holds
// at most one wake-up in its bell, rung when the writer may be asleep.
class Session::Queue {
 public:
  struct Item {
    Message message;
    bool last = false;
  };

  explicit Queue(asio::any_io_executor ex) : bell_(std::move(ex), 1) {}
  ~Queue() { close(); }

  bool push(Message message, bool last) {
    {
      std::lock_guard lock(mu_);
      if (!accepting_) return false;
      items_.push_back(Item{std::move(message), last});
      if (last) accepting_ = false;
    }
    bell_.try_send(std::error_code(), true);
    return true;
  }

  // The next item, or nullopt once closed.
  asio::awaitable<std::optional<Item>> pop() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (!items_.empty()) {
          std::optional<Item> item(std::move(items_.front()));
          items_.pop_front();
          co_return item;
        }
        if (closed_) co_return std::nullopt;
      }
      auto [ec, unused] = co_await bell_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return std::nullopt;
    }
  }

  // Discards what is queued; later pushes fail and a waiting pop returns.
  void close() {
    std::deque<Item> dropped;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      accepting_ = false;
      dropped.swap(items_);
    }
    bell_.close();
  }

 private:
  std::mutex mu_;
  std::deque<Item> items_;  // guarded by mu_
  bool accepting_ = true;   // guarded by mu_; false after a last item or close
  bool closed_ = false;     // guarded by mu_
  asio::experimental::concurrent_channel<void(std::error_code, bool)> bell_;
};

std::shared_ptr<Session> Session::start(std::shared_ptr<PcConnection> conn, MessageHandler on_message,
                                        EndHandler on_end) {
  std::shared_ptr<Session> session(new Session(std::move(conn), std::move(on_message), std::move(on_end)));
  asio::co_spawn(session->strand_, session->run(session), asio::detached);
  return session;
}

Session::Session(std::shared_ptr<PcConnection> conn, MessageHandler on_message, EndHandler on_end)
    : conn_(std::move(conn)),
      strand_(asio::make_strand(conn_->stream().get_executor())),
      queue_(std::make_unique<Queue>(strand_)),
      on_message_(std::move(on_message)),
      on_end_(std::move(on_end)) {}

Session::~Session() = default;

bool Session::send(Message message) { return queue_->push(std::move(message), false); }

bool Session::send_then_close(Message message) { return queue_->push(std::move(message), true); }

void Session::close() {
  queue_->close();
  asio::post(strand_, [self = shared_from_this()] { self->stop(SessionEnd{SessionEnd::Reason::Requested, {}}); });
}

asio::awaitable<void> Session::run([[maybe_unused]] std::shared_ptr<Session> self) {
  using namespace asio::experimental::awaitable_operators;
  co_await (reader_loop() && writer_loop());
  if (on_end_) {
    EndHandler handler = std::move(on_end_);
    handler(end_);
  }
}

void Session::stop(SessionEnd why) {
  if (stopped_) return;
  stopped_ = true;
  end_ = std::move(why);
  queue_->close();
  conn_->close();  // aborts the pending read and write
}

asio::awaitable<void> Session::reader_loop() {
  while (!stopped_) {
    auto received = co_await conn_->receive();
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
      queue_->push(Pong{{ping->seq}}, false);
      continue;
    }
    if (on_message_) on_message_(std::move(envelope));
  }
}

asio::awaitable<void> Session::writer_loop() {
  while (!stopped_) {
    std::optional<Queue::Item> item = co_await queue_->pop();
    if (!item || stopped_) break;
    auto written = co_await conn_->send(item->message);
    if (stopped_) break;
    if (!written) {
      stop(SessionEnd{SessionEnd::Reason::Failed, "can't write to the PC: " + written.error()});
      break;
    }
    if (item->last) {
      stop(SessionEnd{SessionEnd::Reason::Requested, {}});
      break;
    }
  }
}

}  // namespace tavo::device
