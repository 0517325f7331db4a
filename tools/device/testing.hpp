// Test seams of the device library: ways to make faults happen on purpose,
// which no device does in use. Tests, and tavo-peer's test-only --stop-after,
// reach them here; the product interface (device.hpp, transfer.hpp) does not
// carry them.
//
// Thread safety: as the functions they stand beside.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "device.hpp"
#include "tavo/expected.hpp"
#include "transfer.hpp"

namespace tavo::device::testing {

// A data connection cut once `after_bytes` content bytes have crossed it,
// before anything else: closed abruptly (no TLS close), as a dropped network
// would, and a frame that would go beyond is cut there. 0 cuts right after
// the opening exchange. The call ends with DataError::Kind::Stopped, "stopped
// after N bytes", and calling the plain function again resumes.
struct DataCut {
  std::uint64_t after_bytes = 0;
};

// send_data (transfer.hpp), cut as `cut` says.
asio::awaitable<Expected<void, DataError>> send_data(PcAddress pc, OutgoingOffer transfer, DataCut cut,
                                                      DataOptions options = {}, ProgressFn on_progress = {});

// transfer.receive_data (transfer.hpp), cut as `cut` says.
// REQUIRES: as IncomingTransfer::receive_data.
asio::awaitable<Expected<std::vector<std::filesystem::path>, DataError>> receive_data(IncomingTransfer& transfer,
                                                                                      PcAddress pc, DataCut cut,
                                                                                      DataOptions options = {},
                                                                                      ProgressFn on_progress = {});

// One frame with exactly these payload bytes: input no codec would write.
// REQUIRES: as PcConnection::send; `payload` outlives the await.
asio::awaitable<Expected<void, std::string>> send_raw(PcConnection& conn, std::span<const std::uint8_t> payload);

// Bytes as they are, with no framing: a broken or trickling frame.
// REQUIRES: as PcConnection::send; `bytes` outlives the await.
asio::awaitable<Expected<void, std::string>> send_bytes(PcConnection& conn, std::span<const std::uint8_t> bytes);

}  // namespace tavo::device::testing
