// A data connection on which the PC receives: the device's holdings are
// worked out again from the partial file, then frames are read ahead of the
// disk, checked, written and settled in order. Private to the core.
#pragma once

#include <asio/experimental/channel.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "transfer_tables.hpp"

namespace tavo {

// A frame read ahead of the disk, or the end of the connection.
struct ReadAhead {
  std::vector<std::uint8_t> data;
  bool end = false;
};

class IncomingReceiver : DataConnectionTask<IncomingTransfer> {
 public:
  IncomingReceiver(TransferService& server, std::shared_ptr<IncomingTransfer> t, TlsSocket& stream,
                   FrameReader<TlsSocket>& reader, std::uint64_t number, std::function<void()> close)
      : DataConnectionTask(server, std::move(t), stream, reader, number, std::move(close),
                           server.options_.data_idle_timeout),
        frames_(stream.get_executor(), 2) {}

  asio::awaitable<void> run(const std::string& peer_id, const DataOpen& open);

 private:
  enum class End { Quiet, Failed, Completed, Broken };

  asio::awaitable<ReceiveResult> resume();
  asio::awaitable<bool> say_ready();
  asio::awaitable<void> pump();
  asio::awaitable<void> process();
  // Handles one frame; false when the reading ends (end_ says how).
  asio::awaitable<bool> take(std::span<const std::uint8_t> payload);
  asio::awaitable<bool> file_verified(AsyncLock held);
  asio::awaitable<void> settle_after_break();
  bool receiving() const {
    return t_->record->read([](const TransferInfo& i) { return i.state; }) == TransferState::Receiving;
  }
  bool fail(std::string text) {
    failure_ = std::move(text);
    end_ = End::Failed;
    return false;
  }

  // Short, so a slow disk slows the sender through TCP rather than filling memory.
  asio::experimental::channel<void(std::error_code, ReadAhead)> frames_;
  std::vector<std::vector<std::uint8_t>> spare_;  // frame buffers to reuse
  End end_ = End::Broken;
  std::string failure_;
};

}  // namespace tavo
