// A data connection on which the PC sends: files are read ahead on the
// blocking pool and streamed as the receiver's holdings say, then the
// transfer waits for the device's confirmation. Private to the core.
#pragma once

#include <asio/steady_timer.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "transfer_tables.hpp"

namespace tavo {

class OutgoingSender : DataConnectionTask<OutgoingTransfer> {
 public:
  OutgoingSender(TransferService& server, std::shared_ptr<OutgoingTransfer> t, TlsSocket& stream,
                 FrameReader<TlsSocket>& reader, std::uint64_t number, std::function<void()> close);

  asio::awaitable<void> run(const std::string& peer_id, const DataOpen& open);

 private:
  enum class Outcome { AllWritten, FileChanged, Ended };

  asio::awaitable<Outcome> stream_files(SendPlan plan);
  asio::awaitable<void> run_stream(SendPlan plan);
  asio::awaitable<void> watch_receiver();
  // Sets what the connection's end means for the transfer.
  void finish();

  asio::steady_timer grace_;  // the receiver's time to read the last frames
  bool streaming_over_ = false;
  Outcome outcome_ = Outcome::Ended;
};

}  // namespace tavo
