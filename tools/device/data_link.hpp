// What the device's two directions of a data connection share, private to
// the device library: unbuffered files, the connection under its idle
// watchdog, progress with the test seam's byte budget, and the errors a data
// connection ends with. transfer.cpp sends, receive.cpp receives.
//
// Thread safety: everything here lives on one data connection's strand.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "device.hpp"
#include "tavo/expected.hpp"
#include "tavo/protocol.hpp"
#include "transfer.hpp"

namespace tavo::device::detail {

using Clock = std::chrono::steady_clock;

// ---- Files -------------------------------------------------------------------

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Unbuffered, so every fread/fwrite is one read()/write() of our own size.
File open_file(const std::filesystem::path& path, const char* mode);

// The text of the current errno.
std::string errno_text();

// Every byte, in writes of at most CHUNK_SIZE: larger page-cache writes cost
// far more CPU.
bool write_all(std::FILE* f, std::span<const std::uint8_t> data);

// The offered size of each file, in offer order.
std::vector<std::int64_t> file_sizes(const std::vector<FileInfo>& files);

// ---- The connection ----------------------------------------------------------

// Closes a data connection that made no progress for the idle time-out, so
// every wait on it has a deadline. Lives on the connection's strand.
class Watchdog {
 public:
  static std::shared_ptr<Watchdog> start(std::shared_ptr<PcConnection> conn, Clock::duration idle);

  void touch() { deadline_ = Clock::now() + idle_; }
  bool fired() const { return fired_; }
  void stop();

 private:
  Watchdog(std::shared_ptr<PcConnection> conn, Clock::duration idle);

  static asio::awaitable<void> run(std::shared_ptr<Watchdog> self);

  std::shared_ptr<PcConnection> conn_;
  Clock::duration idle_;
  asio::steady_timer timer_;
  Clock::time_point deadline_;
  bool stopped_ = false;
  bool fired_ = false;
};

// An open data connection and its watchdog, which stops however the
// coroutine that holds the link ends.
class DataLink {
 public:
  DataLink(std::shared_ptr<PcConnection> conn, std::shared_ptr<Watchdog> dog)
      : conn_(std::move(conn)), dog_(std::move(dog)) {}
  DataLink(DataLink&&) noexcept = default;
  DataLink(const DataLink&) = delete;
  DataLink& operator=(const DataLink&) = delete;
  DataLink& operator=(DataLink&&) = delete;
  ~DataLink() {
    if (dog_) dog_->stop();
  }

  PcConnection& conn() const { return *conn_; }
  const Watchdog& dog() const { return *dog_; }
  // Progress was made: the idle time starts again.
  void touch() const { dog_->touch(); }

 private:
  std::shared_ptr<PcConnection> conn_;
  std::shared_ptr<Watchdog> dog_;  // null once moved from
};

// TCP and TLS to the PC, which must be the paired one, under a watchdog of
// `idle_timeout` from the start.
asio::awaitable<Expected<DataLink, DataError>> open_data_connection(const PcAddress& pc,
                                                                    Clock::duration idle_timeout);

// Sends the data connection's close (close_notify) and waits, within the
// watchdog's time, for the PC to end its side, so the last frames are never
// cut off by a reset.
asio::awaitable<void> close_gracefully(PcConnection& conn);

// ---- Errors ------------------------------------------------------------------

// A read or write that failed: a time-out when the watchdog closed it.
DataError connection_error(const Watchdog& dog, const std::string& what);

// The PC ended the data connection before the transfer was through.
DataError closed_error();

// The end of a connection cut on purpose (testing.hpp): closes it abruptly.
DataError stopped_error(PcConnection& conn, std::uint64_t after);

// ---- Progress ----------------------------------------------------------------

class Progress {
 public:
  Progress(ProgressFn fn, Clock::duration interval, std::uint64_t total)
      : fn_(std::move(fn)), interval_(interval), total_(total) {}

  // At most once per interval, unless it is the final figure.
  void report(std::uint64_t transferred, bool final_figure = false);

 private:
  ProgressFn fn_;
  Clock::duration interval_;
  std::uint64_t total_;
  Clock::time_point last_{};
  bool reported_ = false;
};

// Content bytes across one data connection: the figure progress reports, and
// the test seam's byte budget (testing.hpp), which the product never sets.
class ContentTally {
 public:
  // Reports `transferred`, what the receiver held before this connection.
  ContentTally(Progress progress, std::uint64_t transferred, std::optional<std::uint64_t> cut);

  // The budget left; a frame longer than this is cut there.
  std::uint64_t budget() const { return budget_; }
  std::uint64_t allowed(std::uint64_t n) const { return std::min(n, budget_); }
  // The budget is used up: the connection is to be cut now.
  bool spent() const { return budget_ == 0; }

  // Counts `n` more bytes; reports at once when that spends the budget.
  void add(std::uint64_t n);
  // Reports the last figure, whatever the interval.
  void finish();
  // Cuts the connection: the error a spent budget ends with.
  DataError stop(PcConnection& conn) const { return stopped_error(conn, stop_after_); }

 private:
  Progress progress_;
  std::uint64_t transferred_;
  std::uint64_t stop_after_;
  std::uint64_t budget_;
};

// ---- What the test seams cut (testing.cpp) -----------------------------------

// send_data, its connection cut after `cut` content bytes when set.
asio::awaitable<Expected<void, DataError>> send_cut(PcAddress pc, OutgoingOffer transfer, DataOptions options,
                                                    ProgressFn on_progress, std::optional<std::uint64_t> cut);

}  // namespace tavo::device::detail
