// The device receives: files the PC offers, written to a partial file each
// as they stream in and renamed into the folder once their digest matches.
// transfer.cpp has the other direction, data_link.cpp what both share.
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <system_error>

#include "data_link.hpp"
#include "tavo/data_stream.hpp"
#include "tavo/file_naming.hpp"
#include "transfer.hpp"

namespace tavo::device {

namespace fs = std::filesystem;
using namespace detail;

using Verdict = StreamVerifier::Verdict;

// One receive_data call, step by step: the partial file resumed, the data
// connection, and each frame the PC streams. Lives in receive_on_strand's
// frame, on the data connection's strand.
class IncomingTransfer::Receiving {
 public:
  using Result = Expected<std::vector<fs::path>, DataError>;

  Receiving(IncomingTransfer& transfer, std::optional<std::uint64_t> cut)
      : t_(transfer), verifier_(file_sizes(transfer.offer_.files), transfer.saved_.size()), cut_(cut) {}

  // Continues the current file from its partial file: re-read through the
  // digest, so nothing but the file itself has to survive a broken
  // connection. A partial file longer than its file is not trusted: it
  // starts again.
  Expected<void, DataError> resume_partial();

  // Opens the data connection and sends data_open: the files saved and what
  // resume_partial() found of the current one.
  asio::awaitable<Expected<void, DataError>> open(const PcAddress& pc, const DataOptions& options,
                                                  ProgressFn on_progress);

  // Writes what the PC streams until every file is saved.
  asio::awaitable<Result> run();

 private:
  PcConnection& conn() const { return link_->conn(); }
  // A verified file: closed and renamed from its partial file into the folder.
  Expected<void, DataError> save_verified();
  // Content or the end mark of the current file; anything else is bad data.
  Expected<void, DataError> take(Verdict verdict, std::span<const std::uint8_t> data);
  // The current file's partial file, made at its first frame.
  Expected<void, DataError> create_partial();
  Expected<void, DataError> write_content(std::span<const std::uint8_t> data);
  // Lets the PC end the connection first (its close follows the last
  // digest), so it never sees this side vanish mid-stream.
  asio::awaitable<void> close_after_pc();
  // A failure ends the data connection too: the PC learns of it from
  // file_complete on the control connection.
  DataError failed(std::string text);

  IncomingTransfer& t_;
  StreamVerifier verifier_;
  File file_;                   // the current file's partial file, once open
  std::uint64_t held_ = 0;      // its bytes found by resume_partial()
  std::optional<std::uint64_t> cut_;
  std::optional<DataLink> link_;      // once open()
  std::optional<ContentTally> tally_;  // once open()
};

Expected<void, DataError> IncomingTransfer::Receiving::resume_partial() {
  if (!t_.partial_) return {};
  const auto size = static_cast<std::uint64_t>(t_.offer_.files[t_.saved_.size()].size);
  if (t_.partial_length() > size) {
    t_.drop_partial();
    return {};
  }
  file_ = open_file(*t_.partial_, "r+b");
  if (!file_) return unexpected(t_.fail("Couldn't continue the transfer: " + errno_text()));
  std::vector<std::uint8_t> buffer(CHUNK_SIZE);
  for (;;) {
    const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file_.get());
    if (got == 0) break;
    verifier_.hash({buffer.data(), got});
    held_ += got;
  }
  verifier_.resume_file(static_cast<std::int64_t>(held_));
  if (std::ferror(file_.get()) != 0 || std::fseek(file_.get(), 0, SEEK_END) != 0) {
    return unexpected(t_.fail("Couldn't continue the transfer: " + errno_text()));
  }
  return {};
}

asio::awaitable<Expected<void, DataError>> IncomingTransfer::Receiving::open(const PcAddress& pc,
                                                                             const DataOptions& options,
                                                                             ProgressFn on_progress) {
  const std::size_t index = t_.saved_.size();
  DataOpen open = t_.data_open();
  if (index < open.have->size()) (*open.have)[index] = static_cast<std::int64_t>(held_);
  std::uint64_t transferred = held_;
  for (std::size_t i = 0; i < index; ++i) transferred += static_cast<std::uint64_t>(t_.offer_.files[i].size);

  auto opened = co_await open_data_connection(pc, options.idle_timeout);
  if (!opened) co_return unexpected(opened.error());
  link_.emplace(std::move(*opened));
  const Message open_message = std::move(open);
  auto sent = co_await conn().send(open_message);
  if (!sent) co_return unexpected(connection_error(link_->dog(), sent.error()));
  link_->touch();
  tally_.emplace(Progress(std::move(on_progress), options.progress_interval, t_.total_), transferred, cut_);
  co_return Expected<void, DataError>();
}

asio::awaitable<IncomingTransfer::Receiving::Result> IncomingTransfer::Receiving::run() {
  if (tally_->spent()) co_return Result(unexpected(tally_->stop(conn())));
  for (;;) {
    auto frame = co_await conn().reader().next_frame();
    if (!frame) co_return Result(unexpected(connection_error(link_->dog(), frame.error().text)));
    if (!*frame) co_return Result(unexpected(closed_error()));
    link_->touch();
    std::span<const std::uint8_t> data = **frame;
    // A test's byte budget cuts content only.
    if (!data.empty() && !verifier_.expecting_digest()) {
      data = data.first(static_cast<std::size_t>(tally_->allowed(data.size())));
    }
    const Verdict verdict = verifier_.feed(data);
    if (verdict != Verdict::Verified) {
      auto taken = take(verdict, data);
      if (!taken) co_return Result(unexpected(taken.error()));
      continue;
    }
    auto saved = save_verified();
    if (!saved) co_return Result(unexpected(saved.error()));
    if (t_.finished()) {
      tally_->finish();
      co_await close_after_pc();
      co_return t_.saved_;
    }
  }
}

Expected<void, DataError> IncomingTransfer::Receiving::save_verified() {
  if (std::fflush(file_.get()) != 0 || std::fclose(file_.release()) != 0) {
    return unexpected(failed("Couldn't save the file: " + errno_text()));
  }
  const fs::path final_path = unique_path(t_.folder_, t_.names_[t_.saved_.size()]);
  std::error_code ec;
  fs::rename(*t_.partial_, final_path, ec);
  if (ec) return unexpected(failed("Couldn't save the file: " + ec.message()));
  t_.partial_.reset();
  t_.saved_.push_back(final_path);
  return {};
}

Expected<void, DataError> IncomingTransfer::Receiving::take(Verdict verdict, std::span<const std::uint8_t> data) {
  if (verdict != Verdict::Content && verdict != Verdict::EndMark) {
    return unexpected(failed(data_failure_text(verdict, t_.names_[t_.saved_.size()], "PC")));
  }
  if (!file_) {
    auto created = create_partial();
    if (!created) return created;
  }
  if (verdict == Verdict::EndMark) return {};
  return write_content(data);
}

Expected<void, DataError> IncomingTransfer::Receiving::create_partial() {
  std::error_code ec;
  fs::create_directories(t_.folder_, ec);
  if (ec) return unexpected(failed("Couldn't save the file: " + ec.message()));
  const fs::path path = t_.folder_ / new_partial_file_name();
  file_ = open_file(path, "wb");
  if (!file_) return unexpected(failed("Couldn't save the file: " + errno_text()));
  t_.partial_ = path;
  return {};
}

Expected<void, DataError> IncomingTransfer::Receiving::write_content(std::span<const std::uint8_t> data) {
  verifier_.hash(data);
  if (!write_all(file_.get(), data)) return unexpected(failed("Couldn't save the file: " + errno_text()));
  tally_->add(data.size());
  if (tally_->spent()) return unexpected(tally_->stop(conn()));
  return {};
}

asio::awaitable<void> IncomingTransfer::Receiving::close_after_pc() {
  for (;;) {
    auto more = co_await conn().reader().next_frame();
    if (!more || !*more) break;
  }
  conn().close();
}

DataError IncomingTransfer::Receiving::failed(std::string text) {
  file_.reset();
  conn().close();
  return t_.fail(std::move(text));
}

// ---- IncomingTransfer --------------------------------------------------------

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
  using Result = Receiving::Result;
  if (failure_) co_return Result(unexpected(DataError{DataError::Kind::Failed, *failure_}));
  if (finished()) co_return saved_;
  Receiving receiving(*this, cut);
  auto resumed = receiving.resume_partial();
  if (!resumed) co_return Result(unexpected(resumed.error()));
  auto opened = co_await receiving.open(pc, options, std::move(on_progress));
  if (!opened) co_return Result(unexpected(opened.error()));
  co_return co_await receiving.run();
}

}  // namespace tavo::device
