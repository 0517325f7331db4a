// Sockets on Linux: SOCK_CLOEXEC at creation and accept4, where Asio would
// open and accept without close-on-exec.
#include "os_sockets.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tavo::os {

Expected<int, std::error_code> open_tcp_v4_socket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return unexpected(std::error_code(errno, std::system_category()));
  return fd;
}

Expected<int, std::error_code> accept_connection(int listener) {
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    switch (errno) {
      case EINTR: continue;
      // Linux passes on the new connection's pending network errors here
      // (accept(2)); the listener itself is fine.
      case ECONNABORTED:
      case EPROTO:
      case ENETDOWN:
      case ENOPROTOOPT:
      case EHOSTDOWN:
      case ENONET:
      case EHOSTUNREACH:
      case EOPNOTSUPP:
      case ENETUNREACH:
      case EAGAIN:
        return unexpected(std::make_error_code(std::errc::operation_would_block));
      default: return unexpected(std::error_code(errno, std::system_category()));
    }
  }
}

void close_socket(int socket) {
  if (socket >= 0) ::close(socket);
}

}  // namespace tavo::os
