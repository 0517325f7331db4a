// The operating-system seam for the sockets the core opens itself. A program
// this process starts (a file's viewer, a browser) must not inherit them: a
// viewer left open would otherwise hold the listening port after Tavo quits.
// So every socket is close-on-exec from the moment it exists, never set so
// afterwards, when another thread may have started a program in between.
// os_sockets_posix.cpp implements them for Linux. None of them blocks.
#pragma once

#include <system_error>

#include "tavo/expected.hpp"

namespace tavo::os {

// A new IPv4 TCP socket, close-on-exec.
Expected<int, std::error_code> open_tcp_v4_socket();

// Takes the next pending connection from the listening socket `listener`,
// close-on-exec. std::errc::operation_would_block when none is pending (the
// listener must be non-blocking); errors that belong to that one connection
// (it was reset while waiting) count as none pending.
Expected<int, std::error_code> accept_connection(int listener);

// Closes a socket this seam opened that never reached its owner.
void close_socket(int socket);

}  // namespace tavo::os
