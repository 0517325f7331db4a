// The Server's transfer tables: offers in both directions, their data
// connection slots and the receive state of incoming files. Private to the core.
#pragma once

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
#include "tavo/frame_decoder.hpp"
#include "tavo/protocol.hpp"
#include "tavo/transfer.hpp"

namespace tavo {

inline constexpr std::size_t MAX_OFFER_FILES = 1000;
// Offers from one device that may wait for the user's answer at once; each
// holds its file list in memory until answered.
inline constexpr std::size_t kMaxWaitingOffers = 16;
inline constexpr std::size_t CHUNK_SIZE = 131'072;
// Verified files waiting to be settled before receiving waits for them; also
// bounds the files held open.
inline constexpr std::size_t kMaxUnsettledFiles = 64;
// The settling task lets up to this many files gather, for at most this long.
inline constexpr std::size_t kSettleBatch = 16;
inline constexpr std::chrono::milliseconds kSettleGather{2};
// A file being received is handed to the disk in steps of this size, and
// the step before is waited for, so the sync that ends it finds little left
// to write and unwritten data never piles up in memory.
inline constexpr std::int64_t kWritebackStep = 2 << 20;
// Received data goes to the file in writes of this size: the kernel places
// small writes in the page cache for markedly less CPU than one 128 KiB write.
inline constexpr std::size_t kWritePiece = 16 * 1024;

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

// A lock that coroutines wait for without blocking a thread.
class AsyncMutex {
 public:
  explicit AsyncMutex(asio::any_io_executor ex) : token_(std::move(ex), 1) { token_.try_send(std::error_code(), true); }
  asio::awaitable<void> lock() {
    co_await token_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  }
  void unlock() { token_.try_send(std::error_code(), true); }

 private:
  asio::experimental::concurrent_channel<void(std::error_code, bool)> token_;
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
  // Room for a full content frame plus the end mark and the digest frame.
  static constexpr std::size_t kBufferSize = 3 * kFrameHeaderLen + CHUNK_SIZE + 32;

  enum class Status { Chunk, Finished, FileChanged };
  struct Chunk {
    Status status = Status::Finished;
    std::size_t length = 0;     // bytes of buffer to write
    std::uint64_t content = 0;  // file bytes among them
  };

  // `start` is where each file's sending starts (its size for a file the
  // receiver holds whole); `skip` marks files it has saved already.
  SendCursor(const std::vector<OutgoingFile>& files, std::vector<std::int64_t> start, std::vector<bool> skip)
      : files_(files), start_(std::move(start)), skip_(std::move(skip)) {}
  ~SendCursor() { close_file(); }
  SendCursor(const SendCursor&) = delete;
  SendCursor& operator=(const SendCursor&) = delete;

  Chunk next(std::vector<std::uint8_t>& buffer);

 private:
  void close_file();

  const std::vector<OutgoingFile>& files_;
  std::vector<std::int64_t> start_;
  std::vector<bool> skip_;
  std::size_t index_ = 0;
  int fd_ = -1;
  std::int64_t offset_ = 0;
  std::unique_ptr<Sha256> digest_;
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

// A received file whose digest matched, still under its partial name until
// it is on disk for good.
struct VerifiedFile {
  int fd = -1;
  std::filesystem::path partial;
  std::string name;  // sanitized
};

// What has been received of an incoming transfer; behind IncomingTransfer::receive_lock.
struct ReceiveState {
  std::size_t file_index = 0;
  std::optional<std::filesystem::path> partial;
  int fd = -1;  // the open partial file
  std::unique_ptr<Sha256> digest = std::make_unique<Sha256>();
  std::int64_t byte_count = 0;
  std::int64_t writeback_from = 0;  // where the disk has not been asked to write yet
  std::int64_t written_back = 0;    // what is on the disk already
  bool end_mark = false;
  // Files before file_index that are verified but not yet in the save folder,
  // in order; the settling task moves them there.
  std::vector<VerifiedFile> unsettled;
  bool settling = false;  // a settling task is running

  void close_file();
  ~ReceiveState();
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
  std::string settle_failure;  // guarded by settle_lock; sticky
  DataSlot slot;
  std::atomic<std::uint64_t> generation{0};
};

}  // namespace tavo
