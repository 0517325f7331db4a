// One accepted connection: TLS, then the session loop (a reader, the one
// writer, the ping tick and the registration deadline), then either a data
// connection handed to the transfer service or the end. Private to the core.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connection.hpp"
#include "server_core.hpp"
#include "session_control.hpp"

namespace tavo {

// Everything runs on the connection's strand.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Strand = asio::strand<asio::any_io_executor>;
  using Clock = std::chrono::steady_clock;

  Connection(std::shared_ptr<ServerCore> server, asio::ip::tcp::socket socket, Strand strand)
      : server_(std::move(server)),
        strand_(std::move(strand)),
        stream_(std::move(socket), *server_->tls_),
        reader_(stream_),
        queue_(strand_),
        ping_timer_(strand_),
        deadline_timer_(strand_),
        close_timer_(strand_) {}

  asio::awaitable<void> run();

  // Ends the session: every loop returns, queued messages are discarded.
  // With close_socket the pending read and write are aborted too.
  void stop(bool close_socket) {
    if (stopped_) {
      if (close_socket) close();
      return;
    }
    stopped_ = true;
    ping_timer_.cancel();
    deadline_timer_.cancel();
    close_timer_.cancel();
    queue_.close();
    if (close_socket) close();
  }

 private:
  void close() {
    std::error_code ignored;
    stream_.lowest_layer().close(ignored);
  }

  asio::awaitable<void> reader_loop();
  asio::awaitable<void> writer_loop();
  asio::awaitable<void> ticker_loop();
  asio::awaitable<void> deadline_loop();
  asio::awaitable<bool> perform(std::vector<Action> actions);
  asio::awaitable<bool> trust(const Hello& peer);
  asio::awaitable<void> forget(const std::string& device_id);
  // False when the session ends after what is queued: it replaced itself.
  bool do_register(const Hello& hello, bool paired);
  ConnectionContext context() const {
    return ConnectionContext{peer_id_, server_->local_, *server_->trust_, server_->current_pairing_session()};
  }

  std::shared_ptr<ServerCore> server_;
  Strand strand_;
  TlsStream stream_;
  FrameReader<TlsStream> reader_;
  OutgoingQueue queue_;
  asio::steady_timer ping_timer_;
  asio::steady_timer deadline_timer_;
  asio::steady_timer close_timer_;
  std::shared_ptr<SessionControl> control_;

  std::string peer_id_;
  std::uint64_t number_ = 0;
  ConnectionState state_;
  Clock::time_point started_;
  Clock::time_point last_received_;
  std::int64_t ping_counter_ = 0;
  bool registered_ = false;
  bool stopped_ = false;
  std::optional<DataOpen> pending_open_;
};

}  // namespace tavo
