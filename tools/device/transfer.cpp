#include "transfer.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>
#include <system_error>

#include "tavo/crypto.hpp"
#include "tavo/file_naming.hpp"
#include "tavo/data_stream.hpp"
#include "tavo/utf8.hpp"
#include "tavo/frame.hpp"
#include "testing.hpp"

namespace tavo::device {

namespace fs = std::filesystem;

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

// Bytes per write() to a file: larger page-cache writes cost far more CPU.
constexpr std::size_t kMaxWrite = CHUNK_SIZE;

constexpr char kChangedWhileSending[] = "A file changed or disappeared while sending";

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Unbuffered, so every fread/fwrite is one read()/write() of our own size.
File open_file(const fs::path& path, const char* mode) {
  File f(std::fopen(path.c_str(), mode));
  if (f) std::setvbuf(f.get(), nullptr, _IONBF, 0);
  return f;
}

std::string errno_text() { return std::error_code(errno, std::generic_category()).message(); }

// Every byte, in writes of at most kMaxWrite.
bool write_all(std::FILE* f, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const std::size_t n = std::min(data.size(), kMaxWrite);
    const std::size_t w = std::fwrite(data.data(), 1, n, f);
    if (w == 0) return false;
    data = data.subspan(w);
  }
  return true;
}

std::string offered_name(const fs::path& path) {
  const fs::path name = path.filename();
  if (name.empty()) return "file";
  return repair_utf8(name.string());
}

// Closes a data connection that made no progress for the idle time-out, so
// every wait on it has a deadline. Lives on the connection's strand.
class Watchdog {
 public:
  static std::shared_ptr<Watchdog> start(std::shared_ptr<PcConnection> conn, Clock::duration idle) {
    auto dog = std::shared_ptr<Watchdog>(new Watchdog(std::move(conn), idle));
    asio::co_spawn(dog->timer_.get_executor(), run(dog), asio::detached);
    return dog;
  }

  void touch() { deadline_ = Clock::now() + idle_; }
  bool fired() const { return fired_; }
  void stop() {
    stopped_ = true;
    timer_.cancel();
  }

 private:
  Watchdog(std::shared_ptr<PcConnection> conn, Clock::duration idle)
      : conn_(std::move(conn)), idle_(idle), timer_(conn_->stream().get_executor()), deadline_(Clock::now() + idle) {}

  static asio::awaitable<void> run(std::shared_ptr<Watchdog> self) {
    while (!self->stopped_) {
      self->timer_.expires_at(self->deadline_);
      // Woken by the deadline or by stop(); both are checked below.
      co_await self->timer_.async_wait(kTuple);
      if (self->stopped_) co_return;
      if (Clock::now() >= self->deadline_) {
        self->fired_ = true;
        self->conn_->close();
        co_return;
      }
    }
  }

  std::shared_ptr<PcConnection> conn_;
  Clock::duration idle_;
  asio::steady_timer timer_;
  Clock::time_point deadline_;
  bool stopped_ = false;
  bool fired_ = false;
};

// Stops the watchdog however the data connection's coroutine ends.
struct WatchdogStop {
  std::shared_ptr<Watchdog> dog;
  ~WatchdogStop() { dog->stop(); }
};

class Progress {
 public:
  Progress(ProgressFn fn, Clock::duration interval, std::uint64_t total)
      : fn_(std::move(fn)), interval_(interval), total_(total) {}

  void report(std::uint64_t transferred, bool final_figure = false) {
    if (!fn_) return;
    const auto now = Clock::now();
    if (!final_figure && reported_ && now - last_ < interval_) return;
    reported_ = true;
    last_ = now;
    fn_(transferred, total_);
  }

 private:
  ProgressFn fn_;
  Clock::duration interval_;
  std::uint64_t total_;
  Clock::time_point last_{};
  bool reported_ = false;
};

DataError connection_error(const Watchdog& dog, const std::string& what) {
  if (dog.fired()) return {DataError::Kind::Connection, "the data connection timed out"};
  return {DataError::Kind::Connection, "the data connection failed: " + what};
}

// The end of a connection cut on purpose (testing.hpp).
DataError stopped_error(PcConnection& conn, std::uint64_t after) {
  conn.close();  // abruptly: no TLS close, as a dropped network would
  return {DataError::Kind::Stopped, "stopped after " + std::to_string(after) + " bytes"};
}

// TCP and TLS to the PC, which must be the paired one.
asio::awaitable<Expected<void, DataError>> open_data_connection(PcConnection& conn, const Watchdog& dog,
                                                                PcAddress pc) {
  auto opened = co_await conn.open(pc.host, pc.port);
  if (!opened) {
    const std::string text = dog.fired() ? "the data connection timed out" : opened.error();
    co_return unexpected(DataError{DataError::Kind::Connection, text});
  }
  if (conn.pc_id() != pc.pc_id) {
    conn.close();
    co_return unexpected(
        DataError{DataError::Kind::Connection, "the PC's certificate does not match the paired PC"});
  }
  conn.stream().keep_buffers();
  co_return Expected<void, DataError>();
}

std::string unexpected_reply(const Message& m) {
  if (auto* error = std::get_if<ErrorBody>(&m)) return "the PC refused: " + error->code + ": " + error->message;
  return "the PC answered data_open with " + std::string(type_string(m));
}

// Sends the data connection's close (close_notify) and waits, within the
// watchdog's time, for the PC to end its side, so the last frames are never
// cut off by a reset.
asio::awaitable<void> close_gracefully(PcConnection& conn) {
  // The PC may close without answering; either way it is over.
  co_await conn.stream().async_shutdown(kTuple);
  conn.close();
}

// `cut`: the test seam's byte budget (testing.hpp), none in the product.
asio::awaitable<Expected<void, DataError>> send_on_strand(PcAddress pc, OutgoingOffer transfer, DataOptions options,
                                                          ProgressFn on_progress, std::optional<std::uint64_t> cut) {
  using Result = Expected<void, DataError>;
  const auto ex = co_await asio::this_coro::executor;
  auto conn = std::make_shared<PcConnection>(ex, pc.tls);
  const WatchdogStop dog{Watchdog::start(conn, options.idle_timeout)};

  auto opened = co_await open_data_connection(*conn, *dog.dog, pc);
  if (!opened) co_return Result(unexpected(opened.error()));
  dog.dog->touch();

  const Message open = DataOpen{transfer.offer.transfer_id, transfer.offer.token, std::nullopt, std::nullopt};
  auto sent = co_await conn->send(open);
  if (!sent) co_return Result(unexpected(connection_error(*dog.dog, sent.error())));
  auto reply = co_await conn->receive();
  if (!reply) co_return Result(unexpected(connection_error(*dog.dog, reply.error())));
  if (!*reply) co_return Result(unexpected(DataError{DataError::Kind::Connection, "the PC closed the data connection"}));
  const auto* ready = std::get_if<DataReady>(&(*reply)->message);
  if (ready == nullptr || ready->transfer_id != transfer.offer.transfer_id) {
    conn->close();
    const std::string text = ready == nullptr ? unexpected_reply((*reply)->message)
                                              : std::string("the PC's data_ready names another transfer");
    co_return Result(unexpected(DataError{DataError::Kind::Connection, text}));
  }
  dog.dog->touch();

  // Where each file starts: what the PC already holds.
  const auto& files = transfer.offer.files;
  std::vector<std::int64_t> sizes;
  for (const FileInfo& f : files) sizes.push_back(f.size);
  const SendPlan plan = plan_sending(sizes, ready->have, ready->done);
  std::uint64_t transferred = plan.held;

  Progress progress(std::move(on_progress), options.progress_interval, transfer.total_bytes());
  progress.report(transferred);
  const std::uint64_t stop_after = cut.value_or(std::numeric_limits<std::uint64_t>::max());
  std::uint64_t budget = stop_after;
  if (budget == 0) co_return Result(unexpected(stopped_error(*conn, stop_after)));

  // One buffer for every write: header room, the payload read in place, and
  // room for the end mark and digest frame, which follow a file's last bytes
  // in the same write.
  std::vector<std::uint8_t> buffer(FileFramer::kBufferSize);
  const std::span<std::uint8_t> payload = FileFramer::payload(buffer);
  auto failed = [&conn] {
    conn->close();
    return DataError{DataError::Kind::Failed, kChangedWhileSending};
  };

  for (std::size_t i = 0; i < files.size(); ++i) {
    if (plan.skip[i]) continue;
    File file = open_file(transfer.paths[i], "rb");
    if (!file) co_return Result(unexpected(failed()));
    // The digest covers the whole file, the part the PC holds included.
    FileFramer framer(files[i].size, plan.start[i]);
    for (std::int64_t left = framer.start(); left > 0;) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, CHUNK_SIZE));
      const std::size_t got = std::fread(payload.data(), 1, want, file.get());
      if (got == 0) co_return Result(unexpected(failed()));
      framer.hash_held(payload.first(got));
      left -= static_cast<std::int64_t>(got);
    }
    // The size recorded in the offer is what is sent, even if the file grew.
    while (!framer.finished()) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(framer.next_length(), budget));
      std::size_t got = 0;
      if (want > 0) {
        got = std::fread(payload.data(), 1, want, file.get());
        if (got == 0) co_return Result(unexpected(failed()));
      }
      // Stopping for a test sends no tail after the last bytes allowed.
      const std::size_t length = framer.frame(buffer, got, got < budget);
      auto written = co_await write_framed_bytes(conn->stream(), std::span<const std::uint8_t>(buffer.data(), length));
      if (!written) co_return Result(unexpected(connection_error(*dog.dog, written.error().text)));
      dog.dog->touch();
      budget -= got;
      transferred += got;
      progress.report(transferred, budget == 0);
      if (budget == 0) co_return Result(unexpected(stopped_error(*conn, stop_after)));
    }
  }
  progress.report(transferred, true);
  co_await close_gracefully(*conn);
  co_return Result();
}

}  // namespace

// ---- The device sends ------------------------------------------------------

std::uint64_t OutgoingOffer::total_bytes() const {
  std::uint64_t total = 0;
  for (const FileInfo& f : offer.files) total += static_cast<std::uint64_t>(std::max<std::int64_t>(f.size, 0));
  return total;
}

Expected<OutgoingOffer, SendError> offer(std::vector<fs::path> paths) {
  if (paths.empty()) return unexpected(SendError::nothing_to_send());
  OutgoingOffer out;
  out.offer.transfer_id = new_uuid_v4();
  out.offer.token = base64_encode(random_bytes(32));
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const fs::path& path = paths[i];
    std::string name = offered_name(path);
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec) return unexpected(SendError::unreadable(std::move(name)));
    if (!fs::is_regular_file(status)) return unexpected(SendError::not_a_file(std::move(name)));
    if (!open_file(path, "rb")) return unexpected(SendError::unreadable(std::move(name)));
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) return unexpected(SendError::unreadable(std::move(name)));
    out.offer.files.push_back(
        FileInfo{static_cast<std::uint32_t>(i), std::move(name), mime_for_path(path), static_cast<std::int64_t>(size)});
  }
  out.paths = std::move(paths);
  return out;
}

namespace {

asio::awaitable<Expected<void, DataError>> send_cut(PcAddress pc, OutgoingOffer transfer, DataOptions options,
                                                    ProgressFn on_progress, std::optional<std::uint64_t> cut) {
  // Its own strand: the watchdog closes the socket from a timer, which must
  // never run beside the coroutine that uses it.
  const auto ex = co_await asio::this_coro::executor;
  auto op = asio::co_spawn(
      asio::make_strand(ex),
      send_on_strand(std::move(pc), std::move(transfer), std::move(options), std::move(on_progress), cut),
      asio::use_awaitable);
  co_return co_await std::move(op);
}

}  // namespace

asio::awaitable<Expected<void, DataError>> send_data(PcAddress pc, OutgoingOffer transfer, DataOptions options,
                                                      ProgressFn on_progress) {
  return send_cut(std::move(pc), std::move(transfer), std::move(options), std::move(on_progress), std::nullopt);
}

std::optional<TransferNews> transfer_news(const Message& message, std::string_view transfer_id) {
  using Kind = TransferNews::Kind;
  if (const auto* accept = std::get_if<FileAccept>(&message)) {
    if (accept->transfer_id == transfer_id) return TransferNews{Kind::Accepted, {}};
  } else if (const auto* reject = std::get_if<FileReject>(&message)) {
    if (reject->transfer_id == transfer_id) return TransferNews{Kind::Declined, reject->reason};
  } else if (const auto* complete = std::get_if<FileComplete>(&message)) {
    if (complete->transfer_id == transfer_id) {
      if (complete->ok) return TransferNews{Kind::Completed, {}};
      return TransferNews{Kind::Failed, complete->message.value_or("The PC couldn't save the files")};
    }
  } else if (const auto* cancel = std::get_if<Cancel>(&message)) {
    if (cancel->transfer_id == transfer_id) return TransferNews{Kind::Cancelled, {}};
  }
  return std::nullopt;
}

// ---- The device receives ---------------------------------------------------

IncomingTransfer::IncomingTransfer(FileOffer offer, fs::path folder)
    : offer_(std::move(offer)), folder_(std::move(folder)) {
  for (const FileInfo& f : offer_.files) {
    names_.push_back(sanitize_file_name(f.name));
    total_ += static_cast<std::uint64_t>(f.size);
  }
}

Expected<IncomingTransfer, std::string> IncomingTransfer::from_offer(FileOffer offer, fs::path folder) {
  if (offer.files.empty()) return unexpected(std::string("the offer lists no files"));
  for (const FileInfo& f : offer.files) {
    if (f.size < 0) return unexpected(std::string("the offer has a negative file size"));
  }
  return IncomingTransfer(std::move(offer), std::move(folder));
}

std::uint64_t IncomingTransfer::partial_length() const {
  if (!partial_) return 0;
  std::error_code ec;
  const std::uintmax_t n = fs::file_size(*partial_, ec);
  return ec ? 0 : n;
}

DataOpen IncomingTransfer::data_open() const {
  const std::size_t index = saved_.size();
  std::int64_t held = 0;
  if (index < offer_.files.size()) {
    // A partial file longer than its file is not trusted: it starts again.
    const std::uint64_t length = partial_length();
    if (length <= static_cast<std::uint64_t>(offer_.files[index].size)) held = static_cast<std::int64_t>(length);
  }
  Holdings h = holdings_of(offer_.files.size(), index, held);
  return DataOpen{offer_.transfer_id, offer_.token, std::move(h.have), std::move(h.done)};
}

void IncomingTransfer::drop_partial() {
  if (!partial_) return;
  std::error_code ignored;
  fs::remove(*partial_, ignored);
  partial_.reset();
}

DataError IncomingTransfer::fail(std::string text) {
  drop_partial();
  failure_ = text;
  return {DataError::Kind::Failed, std::move(text)};
}

void IncomingTransfer::abandon() {
  drop_partial();
  abandoned_ = true;
  if (!failure_ && !finished()) failure_ = "the transfer was cancelled";
}

std::optional<FileComplete> IncomingTransfer::completion() const {
  if (abandoned_) return std::nullopt;
  if (failure_) return FileComplete{offer_.transfer_id, false, *failure_};
  if (finished()) return FileComplete{offer_.transfer_id, true, std::nullopt};
  return std::nullopt;
}

asio::awaitable<Expected<std::vector<fs::path>, DataError>> IncomingTransfer::receive_data(PcAddress pc,
                                                                                           DataOptions options,
                                                                                           ProgressFn on_progress) {
  return receive(std::move(pc), std::move(options), std::move(on_progress), std::nullopt);
}

asio::awaitable<Expected<std::vector<fs::path>, DataError>> IncomingTransfer::receive(
    PcAddress pc, DataOptions options, ProgressFn on_progress, std::optional<std::uint64_t> cut) {
  const auto ex = co_await asio::this_coro::executor;
  auto op = asio::co_spawn(asio::make_strand(ex),
                           receive_on_strand(std::move(pc), std::move(options), std::move(on_progress), cut),
                           asio::use_awaitable);
  co_return co_await std::move(op);
}

asio::awaitable<Expected<std::vector<fs::path>, DataError>> IncomingTransfer::receive_on_strand(
    PcAddress pc, DataOptions options, ProgressFn on_progress, std::optional<std::uint64_t> cut) {
  using Result = Expected<std::vector<fs::path>, DataError>;
  if (failure_) co_return Result(unexpected(DataError{DataError::Kind::Failed, *failure_}));
  if (finished()) co_return saved_;

  // Continue the current file from its partial file: re-read it through the
  // digest, so nothing but the file itself has to survive a broken connection.
  std::vector<std::int64_t> sizes;
  for (const FileInfo& f : offer_.files) sizes.push_back(f.size);
  StreamVerifier verifier(std::move(sizes), saved_.size());
  File file;
  std::uint64_t count = 0;
  std::vector<std::uint8_t> buffer(CHUNK_SIZE);
  if (partial_) {
    const auto size = static_cast<std::uint64_t>(offer_.files[saved_.size()].size);
    if (partial_length() > size) {
      drop_partial();
    } else {
      file = open_file(*partial_, "r+b");
      if (!file) co_return Result(unexpected(fail("Couldn't continue the transfer: " + errno_text())));
      for (;;) {
        const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file.get());
        if (got == 0) break;
        verifier.hash({buffer.data(), got});
        count += got;
      }
      verifier.resume_file(static_cast<std::int64_t>(count));
      if (std::ferror(file.get()) != 0 || std::fseek(file.get(), 0, SEEK_END) != 0) {
        co_return Result(unexpected(fail("Couldn't continue the transfer: " + errno_text())));
      }
    }
  }

  DataOpen open = data_open();
  if (saved_.size() < open.have->size()) (*open.have)[saved_.size()] = static_cast<std::int64_t>(count);
  std::uint64_t transferred = count;
  for (std::size_t i = 0; i < saved_.size(); ++i) transferred += static_cast<std::uint64_t>(offer_.files[i].size);

  const auto ex = co_await asio::this_coro::executor;
  auto conn = std::make_shared<PcConnection>(ex, pc.tls);
  const WatchdogStop dog{Watchdog::start(conn, options.idle_timeout)};
  auto opened = co_await open_data_connection(*conn, *dog.dog, pc);
  if (!opened) co_return Result(unexpected(opened.error()));
  dog.dog->touch();
  const Message open_message = std::move(open);
  auto sent = co_await conn->send(open_message);
  if (!sent) co_return Result(unexpected(connection_error(*dog.dog, sent.error())));
  dog.dog->touch();

  Progress progress(std::move(on_progress), options.progress_interval, total_);
  progress.report(transferred);
  const std::uint64_t stop_after = cut.value_or(std::numeric_limits<std::uint64_t>::max());
  std::uint64_t budget = stop_after;
  if (budget == 0) co_return Result(unexpected(stopped_error(*conn, stop_after)));

  // A failure ends the data connection too: the PC learns of it from
  // file_complete on the control connection.
  auto failed = [&](std::string text) {
    file.reset();
    conn->close();
    return fail(std::move(text));
  };

  for (;;) {
    auto frame = co_await conn->reader().next_frame();
    if (!frame) co_return Result(unexpected(connection_error(*dog.dog, frame.error().text)));
    if (!*frame) co_return Result(unexpected(DataError{DataError::Kind::Connection, "the PC closed the data connection"}));
    dog.dog->touch();
    std::span<const std::uint8_t> data = **frame;
    const std::size_t index = saved_.size();
    const std::string& name = names_[index];
    // A test's byte budget cuts content only.
    const bool content = !data.empty() && !verifier.expecting_digest();
    if (content) data = data.first(static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), budget)));

    using Verdict = StreamVerifier::Verdict;
    const Verdict verdict = verifier.feed(data);
    if (verdict == Verdict::Verified) {
      if (std::fflush(file.get()) != 0 || std::fclose(file.release()) != 0) {
        co_return Result(unexpected(failed("Couldn't save the file: " + errno_text())));
      }
      const fs::path final_path = unique_path(folder_, name);
      std::error_code ec;
      fs::rename(*partial_, final_path, ec);
      if (ec) co_return Result(unexpected(failed("Couldn't save the file: " + ec.message())));
      partial_.reset();
      saved_.push_back(final_path);
      if (finished()) {
        progress.report(transferred, true);
        // Let the PC end the connection first (its close follows the last
        // digest), so it never sees this side vanish mid-stream.
        for (;;) {
          auto more = co_await conn->reader().next_frame();
          if (!more || !*more) break;
        }
        conn->close();
        co_return saved_;
      }
      continue;
    }
    if (verdict != Verdict::Content && verdict != Verdict::EndMark) {
      co_return Result(unexpected(failed(data_failure_text(verdict, name, "PC"))));
    }
    if (!file) {
      std::error_code ec;
      fs::create_directories(folder_, ec);
      if (ec) co_return Result(unexpected(failed("Couldn't save the file: " + ec.message())));
      const fs::path path = folder_ / new_partial_file_name();
      file = open_file(path, "wb");
      if (!file) co_return Result(unexpected(failed("Couldn't save the file: " + errno_text())));
      partial_ = path;
    }
    if (verdict == Verdict::EndMark) continue;
    verifier.hash(data);
    if (!write_all(file.get(), data)) {
      co_return Result(unexpected(failed("Couldn't save the file: " + errno_text())));
    }
    budget -= data.size();
    transferred += data.size();
    progress.report(transferred, budget == 0);
    if (budget == 0) co_return Result(unexpected(stopped_error(*conn, stop_after)));
  }
}

// ---- Test seams (testing.hpp) ---------------------------------------------

namespace testing {

struct Access {
  static asio::awaitable<Expected<std::vector<fs::path>, DataError>> receive(IncomingTransfer& transfer, PcAddress pc,
                                                                             DataCut cut, DataOptions options,
                                                                             ProgressFn on_progress) {
    return transfer.receive(std::move(pc), std::move(options), std::move(on_progress), cut.after_bytes);
  }
};

asio::awaitable<Expected<void, DataError>> send_data(PcAddress pc, OutgoingOffer transfer, DataCut cut,
                                                      DataOptions options, ProgressFn on_progress) {
  return send_cut(std::move(pc), std::move(transfer), std::move(options), std::move(on_progress), cut.after_bytes);
}

asio::awaitable<Expected<std::vector<fs::path>, DataError>> receive_data(IncomingTransfer& transfer, PcAddress pc,
                                                                         DataCut cut, DataOptions options,
                                                                         ProgressFn on_progress) {
  return Access::receive(transfer, std::move(pc), cut, std::move(options), std::move(on_progress));
}

}  // namespace testing

}  // namespace tavo::device
