// The connection seams; the data-connection cuts live beside the data
// connections they cut, in transfer.cpp.
#include "testing.hpp"

#include "tavo/frame.hpp"

namespace tavo::device::testing {

asio::awaitable<Expected<void, std::string>> send_raw(PcConnection& conn, std::span<const std::uint8_t> payload) {
  auto written = co_await write_frame(conn.stream(), payload);
  if (!written) co_return unexpected(written.error().text);
  co_return Expected<void, std::string>();
}

asio::awaitable<Expected<void, std::string>> send_bytes(PcConnection& conn, std::span<const std::uint8_t> bytes) {
  auto written = co_await write_framed_bytes(conn.stream(), bytes);
  if (!written) co_return unexpected(written.error().text);
  co_return Expected<void, std::string>();
}

}  // namespace tavo::device::testing
