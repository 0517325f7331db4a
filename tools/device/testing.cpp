// The test seams: data connections cut after a byte budget, which the
// sending (transfer.cpp) and receiving (receive.cpp) code take as a
// parameter, and frames no codec would write.
#include "testing.hpp"

#include "data_link.hpp"
#include "tavo/frame.hpp"

namespace tavo::device::testing {

namespace fs = std::filesystem;

// Reaches IncomingTransfer::receive, which takes the byte budget that the plain receive_data
// leaves as std::nullopt. A budget of 0 is still a budget: it arrives as an optional holding 0,
// not as an empty one.
struct Access {
  static asio::awaitable<Expected<std::vector<fs::path>, DataError>> receive(IncomingTransfer& transfer, PcAddress pc,
                                                                             DataCut cut, DataOptions options,
                                                                             ProgressFn on_progress) {
    return transfer.receive(std::move(pc), std::move(options), std::move(on_progress), cut.after_bytes);
  }
};

// Not a coroutine itself: the arguments move on into send_cut, which does the work on a strand of
// its own.
asio::awaitable<Expected<void, DataError>> send_data(PcAddress pc, OutgoingOffer transfer, DataCut cut,
                                                      DataOptions options, ProgressFn on_progress) {
  return detail::send_cut(std::move(pc), std::move(transfer), std::move(options), std::move(on_progress),
                          cut.after_bytes);
}

// The transfer is passed by reference and keeps its saved files and partial file between calls, so
// it must outlive the await.
asio::awaitable<Expected<std::vector<fs::path>, DataError>> receive_data(IncomingTransfer& transfer, PcAddress pc,
                                                                         DataCut cut, DataOptions options,
                                                                         ProgressFn on_progress) {
  return Access::receive(transfer, std::move(pc), cut, std::move(options), std::move(on_progress));
}

// Writes straight to the stream, past any Session queue, so no other write may be in progress on
// this connection.
asio::awaitable<Expected<void, std::string>> send_raw(PcConnection& conn, std::span<const std::uint8_t> payload) {
  auto written = co_await write_frame(conn.stream(), payload);
  if (!written) co_return unexpected(written.error().text);
  co_return Expected<void, std::string>();
}

// The same call sends buffers that FileFramer has already framed; here any header has to be part
// of the bytes.
asio::awaitable<Expected<void, std::string>> send_bytes(PcConnection& conn, std::span<const std::uint8_t> bytes) {
  auto written = co_await write_framed_bytes(conn.stream(), bytes);
  if (!written) co_return unexpected(written.error().text);
  co_return Expected<void, std::string>();
}

}  // namespace tavo::device::testing
