// A device's side of a registered session with a PC: one reader that answers
// the PC's pings and hands every other message on, and one writer that drains
// an unbounded queue, so frames never interleave.
//
// Ownership: a Session is shared (std::shared_ptr) by whoever queues on it
// and by its own reader and writer, which keep it and its PcConnection alive
// until the session ends.
// Thread safety: send, send_then_close and close may be called from any
// thread at any time; the handlers run on the session's strand, one at a time.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/strand.hpp>

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "device.hpp"
#include "tavo/async_queue.hpp"
#include "tavo/expected.hpp"
#include "tavo/protocol.hpp"

namespace tavo::device {

// Sends `mine` and waits for the PC's hello, skipping nothing: the PC answers
// a hello first. Fails with a one-line reason when the PC answers "error" or
// anything else, or closes.
asio::awaitable<Expected<Hello, std::string>> exchange_hello(PcConnection& conn, const Hello& mine);

struct SessionEnd {
  enum class Reason {
    PcClosed,   // the PC ended the connection cleanly
    Requested,  // close() or send_then_close()
    Failed,     // a read, write or decoding failure; `detail` says which
  };
  Reason reason = Reason::PcClosed;
  std::string detail;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Every received message except "ping", in order.
  using MessageHandler = std::function<void(Envelope)>;
  // Called once, after the reader and the writer have both stopped and the
  // connection is closed.
  using EndHandler = std::function<void(SessionEnd)>;

  // Starts the reader and the writer on a strand of the connection's executor.
  // REQUIRES: `conn` is open and the hello exchange is done; from now on
  // nothing else reads from or writes to it.
  static std::shared_ptr<Session> start(std::shared_ptr<PcConnection> conn, MessageHandler on_message,
                                        EndHandler on_end);

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // Queues a message for the writer. False once the session is ending.
  bool send(Message message);
  // Queues a last message; the session ends once it is written (or fails).
  bool send_then_close(Message message);
  // Ends the session now; queued messages are discarded.
  void close();

 private:
  Session(std::shared_ptr<PcConnection> conn, MessageHandler on_message, EndHandler on_end);

  // Holds `self` so the session outlives every caller's reference.
  asio::awaitable<void> run(std::shared_ptr<Session> self);
  asio::awaitable<void> reader_loop();
  asio::awaitable<void> writer_loop();
  // On the strand: the first reason wins; the socket is closed so both loops end.
  void stop(SessionEnd why);

  std::shared_ptr<PcConnection> conn_;
  asio::strand<asio::any_io_executor> strand_;
  std::unique_ptr<AsyncQueue<Message>> queue_;
  MessageHandler on_message_;
  EndHandler on_end_;
  bool stopped_ = false;  // strand only
  SessionEnd end_;        // strand only
};

}  // namespace tavo::device
