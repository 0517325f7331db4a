// What the transfer service keeps of each transfer: offers in both
// directions, their data connection slots and the receive state of incoming
// files. Private to the core.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tavo/crypto.hpp"
#include "async_mutex.hpp"
#include "received_files.hpp"
#include "tavo/data_stream.hpp"
#include "tavo/frame_decoder.hpp"
#include "tavo/protocol.hpp"
#include "transfer_service.hpp"
#include "tavo/transfer_record.hpp"

namespace tavo {

inline constexpr std::size_t MAX_OFFER_FILES = 1000;
// Offers from one device that may wait for the user's answer at once; each
// holds its file list in memory until answered.
inline constexpr std::size_t kMaxWaitingOffers = 16;
// Verified files waiting to be settled before receiving waits for them; also
// bounds the files held open. One sync covers all that wait, so the more may
// wait, the fewer syncs many small files cost (raise_open_file_limit makes
// room for the descriptors).
inline constexpr std::size_t kMaxUnsettledFiles = 256;
// The settling task lets up to this many files gather, for at most this long.
inline constexpr std::size_t kSettleBatch = 16;
inline constexpr std::chrono::milliseconds kSettleGather{2};

// Which data connection streams a transfer, and how to stop it.
struct DataSlot {
  std::mutex mu;
  std::uint64_t connection = 0;  // guarded by mu; 0 when empty
  std::function<void()> stop;    // guarded by mu

  // Takes the stop handle out (emptying the slot) and runs it.
  void stop_connection() {
    std::function<void()> s;
    {
      std::lock_guard lock(mu);
      s = std::move(stop);
      stop = nullptr;
      connection = 0;
    }
    if (s) s();
  }
  bool occupied() {
    std::lock_guard lock(mu);
    return connection != 0;
  }
  // Empties the slot if it still holds `number`; says whether it did, that
  // is whether this connection still speaks for the transfer.
  bool release(std::uint64_t number) {
    std::lock_guard lock(mu);
    if (connection != number) return false;
    connection = 0;
    stop = nullptr;
    return true;
  }
};

// Closes a data connection on which nothing moved for `limit`: a device that
// left the network without FIN or RST, trickles, or stopped reading would
// otherwise hold its transfer for good. Used on the connection's strand only.
class IdleWatch {
 public:
  using Clock = std::chrono::steady_clock;
  IdleWatch(asio::any_io_executor ex, std::chrono::milliseconds limit)
      : timer_(std::move(ex)), limit_(limit), last_(Clock::now()) {}

  void moved() { last_ = Clock::now(); }
  void stop() {
    stopped_ = true;
    timer_.cancel();
  }
  bool fired() const { return fired_; }
  // Runs until stop(), or calls close() once when the limit passes.
  asio::awaitable<void> run(std::function<void()> close);

 private:
  asio::steady_timer timer_;
  const std::chrono::milliseconds limit_;
  Clock::time_point last_;
  bool stopped_ = false;
  bool fired_ = false;
};

struct OutgoingFile {
  std::filesystem::path path;
  std::string name;
  std::string mime;
  std::int64_t size = 0;  // when offered; later growth is not sent
  std::uint32_t index = 0;
};

// Reads an outgoing transfer's files in order and cuts them into ready-made
// frames: each chunk is one content frame, and a file's last chunk also
// carries its end mark and digest frame, so a small file leaves in one write.
// Used from one blocking-pool task at a time.
class SendCursor {
 public:
  enum class Status { Chunk, Finished, FileChanged };
  struct Chunk {
    Status status = Status::Finished;
    std::size_t length = 0;     // bytes of buffer to write
    std::uint64_t content = 0;  // file bytes among them
  };

  SendCursor(const std::vector<OutgoingFile>& files, SendPlan plan) : files_(files), plan_(std::move(plan)) {}
  ~SendCursor() { close_file(); }
  SendCursor(const SendCursor&) = delete;
  SendCursor& operator=(const SendCursor&) = delete;

  Chunk next(std::vector<std::uint8_t>& buffer);

 private:
  void close_file();

  const std::vector<OutgoingFile>& files_;
  const SendPlan plan_;
  std::size_t index_ = 0;
  int fd_ = -1;  // an os::FileHandle
  std::optional<FileFramer> framer_;
};

struct OutgoingTransfer {
  std::string token;
  std::vector<OutgoingFile> files;
  std::shared_ptr<TransferRecord> record;
  DataSlot slot;
  std::atomic<std::uint64_t> generation{0};
  std::atomic<bool> awaiting_confirmation{false};
  std::atomic<bool> cancelled{false};
};

struct IncomingTransfer {
  IncomingTransfer(asio::any_io_executor ex) : receive_lock(ex), settle_lock(std::move(ex)) {}
  std::string peer_id;
  std::string token;
  std::vector<FileInfo> files;
  std::vector<std::string> names;  // sanitized
  std::shared_ptr<TransferRecord> record;
  // The save folder when the offer was accepted: its partial files live
  // there and its files are saved there. Written once, under the record's
  // lock, before the state becomes Receiving.
  std::filesystem::path folder;
  AsyncMutex receive_lock;
  ReceiveState receive;  // guarded by receive_lock
  // Held while verified files are synced and moved into place, so they land
  // in order; taken before receive_lock when both are held.
  AsyncMutex settle_lock;
  std::optional<std::string> settle_failure;  // guarded by settle_lock; sticky
  DataSlot slot;
  std::atomic<std::uint64_t> generation{0};
};

// The checks every data connection passes before it may touch a transfer.
// A connection that passes takes the slot; one that held it is stopped.
// REQUIRES: called with nothing locked; takes the record and slot locks.
bool admit_data(TransferRecord& record, DataSlot& slot, const std::string& token, const std::string& peer_id,
                const DataOpen& open, std::uint64_t number, std::function<void()> stop,
                bool (*state_ok)(TransferState));

// Opens a file to be sent without blocking on what is not one: the
// descriptor of a regular file (its size in `size` when given), or the
// refusal ("not a file", "can't be read").
Expected<int, SendError> open_regular(const std::filesystem::path& path, const std::string& name,
                                      std::int64_t* size);

// What the task of a data connection holds, whichever way it streams.
// Used on the connection's strand only, for that connection's life.
template <class Transfer>
class DataConnectionTask {
 protected:
  DataConnectionTask(TransferService& server, std::shared_ptr<Transfer> t, TlsSocket& stream,
                     FrameReader<TlsSocket>& reader, std::uint64_t number, std::function<void()> close,
                     std::chrono::milliseconds idle_limit)
      : server_(server),
        t_(std::move(t)),
        stream_(stream),
        reader_(reader),
        number_(number),
        close_(std::move(close)),
        stopped_(std::make_shared<std::atomic<bool>>(false)),
        idle_(stream.get_executor(), idle_limit) {}

  // Takes the transfer's slot if this connection may speak for it; whoever
  // stops it later through the slot sets the transfer's state themselves.
  bool admit(const std::string& peer_id, const DataOpen& open, bool (*state_ok)(TransferState)) {
    auto stop = [stopped = stopped_, close = close_] {
      stopped->store(true);
      close();
    };
    return admit_data(*t_->record, t_->slot, t_->token, peer_id, open, number_, std::move(stop), state_ok);
  }

  TransferService& server_;
  const std::shared_ptr<Transfer> t_;
  TlsSocket& stream_;
  FrameReader<TlsSocket>& reader_;
  const std::uint64_t number_;
  const std::function<void()> close_;
  // Set by the slot's stop handle: whoever stopped us has set the state.
  const std::shared_ptr<std::atomic<bool>> stopped_;
  IdleWatch idle_;
};

}  // namespace tavo
