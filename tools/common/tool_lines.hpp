// What both command-line tools share: reading command lines from stdin until
// a signal rings, a record's body in its wire form for their output, and the
// small readings of numbers and time both make.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tavo/protocol.hpp"
#include "tavo/transfer_info.hpp"

namespace tavo::tools {

// The message's body exactly as it goes on the wire (keys such as deviceId),
// made by the codec itself; an empty object for what it cannot encode.
nlohmann::ordered_json wire_body(const Message& message);

// A transfer record as both tools print it.
nlohmann::ordered_json transfer_json(const TransferInfo& info);

// A decimal number of at most 19 digits and no sign, up to `max`.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max);

// Milliseconds since the Unix epoch: where a tool's clipboard sequence
// numbers start, so a later run is always newer to the other side.
std::uint64_t now_ms();

// Reads command lines until end of stdin or until `wake_fd` becomes readable
// (a termination signal). Each complete line is passed to `on_line`, and a
// last line without its newline too.
template <class OnLine>
void read_commands(int wake_fd, OnLine on_line) {
  std::string pending;
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      on_line(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) on_line(pending);
}

}  // namespace tavo::tools
