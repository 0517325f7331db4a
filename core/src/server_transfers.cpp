#include "tavo/server.hpp"

namespace tavo {

// File transfers are not negotiated yet: their messages are ignored and a
// data connection is closed when this returns.

void Server::handle_transfer_message(const std::string&, Message) {}

asio::awaitable<void> Server::serve_data_connection(TlsStream&, FrameReader<TlsStream>&, std::string, DataOpen,
                                                    std::uint64_t) {
  co_return;
}

}  // namespace tavo
