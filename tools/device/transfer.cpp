// The device sends: offers of local files, and streaming them over a data
// connection once the PC has accepted. receive.cpp has the other direction,
// data_link.cpp what both share.
#include "transfer.hpp"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>

#include "data_link.hpp"
#include "tavo/crypto.hpp"
#include "tavo/file_naming.hpp"
#include "tavo/frame.hpp"
#include "tavo/utf8.hpp"

namespace tavo::device {

namespace fs = std::filesystem;
using namespace detail;

namespace {

constexpr char kChangedWhileSending[] = "A file changed or disappeared while sending";

std::string offered_name(const fs::path& path) {
  const fs::path name = path.filename();
  if (name.empty()) return "file";
  return repair_utf8(name.string());
}

std::string unexpected_reply(const Message& m) {
  if (auto* error = std::get_if<ErrorBody>(&m)) return "the PC refused: " + error->code + ": " + error->message;
  return "the PC answered data_open with " + std::string(type_string(m));
}

// A local file that cannot be read as offered: the transfer cannot go on.
DataError changed_while_sending(PcConnection& conn) {
  conn.close();
  return {DataError::Kind::Failed, kChangedWhileSending};
}

// data_open with the offer's token; the PC's data_ready says what it holds.
asio::awaitable<Expected<DataReady, DataError>> exchange_data_open(const DataLink& link, const FileOffer& offer) {
  const Message open = DataOpen{offer.transfer_id, offer.token, std::nullopt, std::nullopt};
  auto sent = co_await link.conn().send(open);
  if (!sent) co_return unexpected(connection_error(link.dog(), sent.error()));
  auto reply = co_await link.conn().receive();
  if (!reply) co_return unexpected(connection_error(link.dog(), reply.error()));
  if (!*reply) co_return unexpected(closed_error());
  auto* ready = std::get_if<DataReady>(&(*reply)->message);
  if (ready == nullptr || ready->transfer_id != offer.transfer_id) {
    link.conn().close();
    const std::string text = ready == nullptr ? unexpected_reply((*reply)->message)
                                              : std::string("the PC's data_ready names another transfer");
    co_return unexpected(DataError{DataError::Kind::Connection, text});
  }
  link.touch();
  co_return std::move(*ready);
}

// Reads the part of the file the PC holds through the digest only, which
// covers the whole file. False when the file ends before it.
bool hash_held(std::FILE* file, FileFramer& framer, std::span<std::uint8_t> payload) {
  for (std::int64_t left = framer.start(); left > 0;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, CHUNK_SIZE));
    const std::size_t got = std::fread(payload.data(), 1, want, file);
    if (got == 0) return false;
    framer.hash_held(payload.first(got));
    left -= static_cast<std::int64_t>(got);
  }
  return true;
}

// One file from where the PC stands: its content frames from `start`, then
// the end mark and digest frame in the same write as the last bytes. The
// size recorded in the offer is what is sent, even if the file grew.
// `buffer` (FileFramer::kBufferSize) is reused for every write.
asio::awaitable<Expected<void, DataError>> send_file(const DataLink& link, ContentTally& tally, const fs::path& path,
                                                     std::int64_t size, std::int64_t start,
                                                     std::span<std::uint8_t> buffer) {
  using Result = Expected<void, DataError>;
  File file = open_file(path, "rb");
  if (!file) co_return Result(unexpected(changed_while_sending(link.conn())));
  FileFramer framer(size, start);
  const std::span<std::uint8_t> payload = FileFramer::payload(buffer);
  if (!hash_held(file.get(), framer, payload)) co_return Result(unexpected(changed_while_sending(link.conn())));
  while (!framer.finished()) {
    const auto want = static_cast<std::size_t>(tally.allowed(framer.next_length()));
    std::size_t got = 0;
    if (want > 0) {
      got = std::fread(payload.data(), 1, want, file.get());
      if (got == 0) co_return Result(unexpected(changed_while_sending(link.conn())));
    }
    // Stopping for a test sends no tail after the last bytes allowed.
    const std::size_t length = framer.frame(buffer, got, got < tally.budget());
    auto written = co_await write_framed_bytes(link.conn().stream(), std::span<const std::uint8_t>(buffer.data(), length));
    if (!written) co_return Result(unexpected(connection_error(link.dog(), written.error().text)));
    link.touch();
    tally.add(got);
    if (tally.spent()) co_return Result(unexpected(tally.stop(link.conn())));
  }
  co_return Result();
}

// send_cut's body, on the data connection's own strand.
asio::awaitable<Expected<void, DataError>> send_on_strand(PcAddress pc, OutgoingOffer transfer, DataOptions options,
                                                          ProgressFn on_progress, std::optional<std::uint64_t> cut) {
  using Result = Expected<void, DataError>;
  auto link = co_await open_data_connection(pc, options.idle_timeout);
  if (!link) co_return Result(unexpected(link.error()));
  auto ready = co_await exchange_data_open(*link, transfer.offer);
  if (!ready) co_return Result(unexpected(ready.error()));

  // Where each file starts: what the PC already holds.
  const auto& files = transfer.offer.files;
  const SendPlan plan = plan_sending(file_sizes(files), ready->have, ready->done);
  ContentTally tally(Progress(std::move(on_progress), options.progress_interval, transfer.total_bytes()), plan.held,
                     cut);
  if (tally.spent()) co_return Result(unexpected(tally.stop(link->conn())));

  // One buffer for every write: header room, the payload read in place, and
  // room for the end mark and digest frame, which follow a file's last bytes
  // in the same write.
  std::vector<std::uint8_t> buffer(FileFramer::kBufferSize);
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (plan.skip[i]) continue;
    auto sent = co_await send_file(*link, tally, transfer.paths[i], files[i].size, plan.start[i], buffer);
    if (!sent) co_return sent;
  }
  tally.finish();
  co_await close_gracefully(link->conn());
  co_return Result();
}

}  // namespace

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

asio::awaitable<Expected<void, DataError>> detail::send_cut(PcAddress pc, OutgoingOffer transfer, DataOptions options,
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

}  // namespace tavo::device
