/*
 * Opens a data connection to the PC under an idle watchdog, and supplies the file access, progress
 * figures and errors a transfer needs. open_data_connection starts the watchdog before it
 * connects, checks the PC's id and hands out both in a DataLink. From then on the holder has to
 * call touch() as bytes move, or the watchdog marks itself as fired and closes the connection.
 * connection_error reads that mark to tell a time-out from other failures.
 */
#include "data_link.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <limits>
#include <system_error>

#include "tavo/data_stream.hpp"

namespace tavo::device::detail {

namespace fs = std::filesystem;

namespace {

// With this token an awaited operation returns its error code in a tuple instead of throwing.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Bytes per write() to a file.
constexpr std::size_t kMaxWrite = CHUNK_SIZE;

}  // namespace

// ---- Files -------------------------------------------------------------------

File open_file(const fs::path& path, const char* mode) {
  // "e": close-on-exec, as every descriptor of ours.
  const std::string cloexec_mode = std::string(mode) + "e";
  File f(std::fopen(path.c_str(), cloexec_mode.c_str()));
  // C allows setvbuf only before any other operation on the stream, so buffering is switched off
  // right after opening.
  if (f) std::setvbuf(f.get(), nullptr, _IONBF, 0);
  return f;
}

std::string errno_text() { return std::error_code(errno, std::generic_category()).message(); }

// A short write is continued from where it ended; a write that takes nothing ends the loop as a
// failure. Empty data succeeds without a write.
bool write_all(std::FILE* f, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const std::size_t n = std::min(data.size(), kMaxWrite);
    const std::size_t w = std::fwrite(data.data(), 1, n, f);
    if (w == 0) return false;
    data = data.subspan(w);
  }
  return true;
}

std::vector<std::int64_t> file_sizes(const std::vector<FileInfo>& files) {
  std::vector<std::int64_t> sizes;
  for (const FileInfo& f : files) sizes.push_back(f.size);
  return sizes;
}

// ---- The connection ----------------------------------------------------------

std::shared_ptr<Watchdog> Watchdog::start(std::shared_ptr<PcConnection> conn, Clock::duration idle) {
  auto dog = std::shared_ptr<Watchdog>(new Watchdog(std::move(conn), idle));
  // The coroutine holds its own shared_ptr, so the watchdog lives until run() returns, even when
  // the DataLink is already gone.
  asio::co_spawn(dog->timer_.get_executor(), run(dog), asio::detached);
  return dog;
}

Watchdog::Watchdog(std::shared_ptr<PcConnection> conn, Clock::duration idle)
    : conn_(std::move(conn)), idle_(idle), timer_(conn_->stream().get_executor()), deadline_(Clock::now() + idle) {}

void Watchdog::stop() {
  stopped_ = true;
  timer_.cancel();
}

asio::awaitable<void> Watchdog::run(std::shared_ptr<Watchdog> self) {
  while (!self->stopped_) {
    // touch() moves `deadline_` but not the timer, so a wake-up can come early. With 30 s of idle
    // time and a touch at 20 s, the timer wakes at 30 s, finds the deadline at 50 s and waits
    // again.
    self->timer_.expires_at(self->deadline_);
    // Woken by the deadline or by stop(); both are checked below.
    co_await self->timer_.async_wait(kTuple);
    if (self->stopped_) co_return;
    if (Clock::now() >= self->deadline_) {
      // Set before close(), so a coroutine that resumes with the failed read or write already
      // finds fired() true.
      self->fired_ = true;
      self->conn_->close();
      co_return;
    }
  }
}

asio::awaitable<Expected<DataLink, DataError>> open_data_connection(const PcAddress& pc,
                                                                    Clock::duration idle_timeout) {
  const auto ex = co_await asio::this_coro::executor;
  auto conn = std::make_shared<PcConnection>(ex, pc.tls);
  // The link holds the watchdog from here on, so the early returns below stop it through the
  // destructor.
  DataLink link(conn, Watchdog::start(conn, idle_timeout));
  auto opened = co_await conn->open(pc.host, pc.port);
  if (!opened) {
    const std::string text = link.dog().fired() ? "the data connection timed out" : opened.error();
    co_return unexpected(DataError{DataError::Kind::Connection, text});
  }
  // open() just stores the id from the PC's certificate; it is compared with the paired one here,
  // before the link reaches the caller.
  if (conn->pc_id() != pc.pc_id) {
    conn->close();
    co_return unexpected(
        DataError{DataError::Kind::Connection, "the PC's certificate does not match the paired PC"});
  }
  conn->stream().keep_buffers();
  // Connecting used up part of the idle time; the transfer starts with a full one.
  link.touch();
  co_return std::move(link);
}

asio::awaitable<void> close_gracefully(PcConnection& conn) {
  // The PC may close without answering; either way it is over.
  co_await conn.stream().async_shutdown(kTuple);
  conn.close();
}

// ---- Errors ------------------------------------------------------------------

DataError connection_error(const Watchdog& dog, const std::string& what) {
  if (dog.fired()) return {DataError::Kind::Connection, "the data connection timed out"};
  return {DataError::Kind::Connection, "the data connection failed: " + what};
}

DataError closed_error() { return {DataError::Kind::Connection, "the PC closed the data connection"}; }

DataError stopped_error(PcConnection& conn, std::uint64_t after) {
  conn.close();  // abruptly: no TLS close, as a dropped network would
  return {DataError::Kind::Stopped, "stopped after " + std::to_string(after) + " bytes"};
}

// ---- Progress ----------------------------------------------------------------

void Progress::report(std::uint64_t transferred, bool final_figure) {
  if (!fn_) return;
  const auto now = Clock::now();
  // The first report passes because `reported_` is still false. With an interval of 200 ms and
  // calls at 0, 150 and 250 ms, the one at 150 is dropped and the one at 250 goes out.
  if (!final_figure && reported_ && now - last_ < interval_) return;
  reported_ = true;
  last_ = now;
  fn_(transferred, total_);
}

// Without a cut the budget is the largest 64-bit value, so no separate "no limit" case is needed.
// A cut of 0 is spent from the start.
ContentTally::ContentTally(Progress progress, std::uint64_t transferred, std::optional<std::uint64_t> cut)
    : progress_(std::move(progress)),
      transferred_(transferred),
      stop_after_(cut.value_or(std::numeric_limits<std::uint64_t>::max())),
      budget_(stop_after_) {
  progress_.report(transferred_);
}

// `n` must not exceed budget(), as the unsigned subtraction would wrap; allowed() gives the bound.
// With 10 bytes left and a frame of 16, allowed(16) is 10, and adding that makes spent() true.
void ContentTally::add(std::uint64_t n) {
  budget_ -= n;
  transferred_ += n;
  progress_.report(transferred_, spent());
}

void ContentTally::finish() { progress_.report(transferred_, true); }

}  // namespace tavo::device::detail
