// The device's side of file transfers: offering local files to the PC and
// streaming them, and receiving files the PC offers, each over a data
// connection of its own that the device opens to the PC.
//
// The negotiation runs on the control connection and stays with the caller:
//   device sends:    make an offer (offer), send its FileOffer; when the PC's
//                    file_accept arrives, co_await send_data. The outcome
//                    arrives later as file_complete, file_reject or cancel;
//                    transfer_news reads those.
//   device receives: a FileOffer from the PC; make an IncomingTransfer, send
//                    file_accept, co_await receive_data; then send
//                    completion() (file_complete, ok or not) to the PC.
// A data connection that breaks (DataError::resumable()) is resumed by
// calling send_data / receive_data again, unless the control connection has
// meanwhile ended the transfer: the PC's answer to data_open (as sender) or
// the device's data_open (as receiver) says where to continue.
//
// Thread safety: each data connection runs on a strand of its own made from
// the caller's executor; the progress callback is called on that strand and
// must not block. Everything else is plain data for one thread at a time.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device.hpp"
#include "tavo/data_stream.hpp"
#include "tavo/expected.hpp"
#include "tavo/protocol.hpp"
#include "tavo/transfer_info.hpp"

namespace tavo::device {

namespace testing {
struct Access;  // testing.hpp: cuts data connections on purpose
}

// Where data connections go: the PC the control connection talks to.
struct PcAddress {
  TlsContext tls;  // client_context(identity), the device's certificate
  std::string host;
  std::uint16_t port = 0;
  // The paired PC's device id (PcConnection::pc_id of the control connection);
  // a data connection to any other certificate is dropped before data_open,
  // so the token never reaches another machine.
  std::string pc_id;
};

struct DataOptions {
  // At most one progress call per interval, plus the figure at the end.
  std::chrono::steady_clock::duration progress_interval = std::chrono::milliseconds(100);
  // A data connection that makes no progress for this long is closed.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(30);
};

// Bytes of the offer transferred so far (counting what the receiver already
// held when the connection opened) and the offer's total.
using ProgressFn = std::function<void(std::uint64_t transferred, std::uint64_t total)>;

struct DataError {
  enum class Kind : std::uint8_t {
    Connection,  // refused, broken or timed out: calling again resumes
    Stopped,     // cut on purpose by a test (testing.hpp): calling again resumes
    Failed,      // the transfer cannot go on: a file problem or bad data
  };
  Kind kind = Kind::Connection;
  std::string text;

  bool resumable() const { return kind != Kind::Failed; }
  bool operator==(const DataError&) const = default;
};

// ---- The device sends ------------------------------------------------------

struct OutgoingOffer {
  FileOffer offer;                          // for the control connection
  std::vector<std::filesystem::path> paths; // one per offer.files, same order

  std::uint64_t total_bytes() const;
};

// Describes `paths` in a new offer: a new transfer id, a new token (32 random
// bytes, standard Base64), and per file its index, name (the file-name part,
// as UTF-8), MIME type and current size. Fails like the PC's offer_files:
// NothingToSend, NotAFile (folders and anything else that is not a regular
// file) or Unreadable, naming the first path that fails.
Expected<OutgoingOffer, SendError> offer(std::vector<std::filesystem::path> paths);

// Opens a data connection and streams the files after the PC's data_ready:
// every file not listed in `done`, from its `have` offset, as content frames
// of at most CHUNK_SIZE bytes, an end mark and the SHA-256 of the whole file;
// then closes the connection. Success means every byte was written; the PC
// confirms with file_complete on the control connection. A Failed error is a
// local file that shrank, changed or vanished ("A file changed or
// disappeared while sending"): the caller should send cancel.
// REQUIRES: the PC has accepted the offer (file_accept).
asio::awaitable<Expected<void, DataError>> send_data(PcAddress pc, OutgoingOffer transfer,
                                                      DataOptions options = {}, ProgressFn on_progress = {});

// What a control message means for transfer `transfer_id`.
struct TransferNews {
  enum class Kind : std::uint8_t {
    Accepted,   // file_accept: start send_data
    Declined,   // file_reject; `text` is its reason
    Completed,  // file_complete with ok true
    Failed,     // file_complete with ok false; `text` is the PC's message
    Cancelled,  // cancel
  };
  Kind kind = Kind::Accepted;
  std::string text;
  bool operator==(const TransferNews&) const = default;
};

// nullopt when `message` is about another transfer or is not one of these.
std::optional<TransferNews> transfer_news(const Message& message, std::string_view transfer_id);

// ---- The device receives ---------------------------------------------------

// One offer from the PC being received into `folder`, with what is needed to
// resume it: the files saved so far and the partial file of the current one.
// A partial file is "." + UUID + ".tavo-part" in `folder`; it stays on disk
// between data connections and is deleted on failure or by abandon().
class IncomingTransfer {
 public:
  // Checks the offer: at least one file and no negative size.
  static Expected<IncomingTransfer, std::string> from_offer(FileOffer offer, std::filesystem::path folder);

  const std::string& id() const { return offer_.transfer_id; }
  const FileOffer& offer() const { return offer_; }
  // sanitize_file_name of each offered name: the names files are saved under.
  const std::vector<std::string>& names() const { return names_; }
  std::uint64_t total_bytes() const { return total_; }
  // Full paths of the files saved so far, in offer order.
  const std::vector<std::filesystem::path>& saved_paths() const { return saved_; }
  // The partial file of the current file, when one was created.
  const std::optional<std::filesystem::path>& partial_path() const { return partial_; }
  bool finished() const { return saved_.size() == offer_.files.size(); }
  // Set once the transfer failed (the text sent to the PC) or was abandoned.
  const std::optional<std::string>& failure() const { return failure_; }

  // What the next data connection will say it holds: `have` = the current
  // file's partial length (others 0), `done` = the saved files.
  DataOpen data_open() const;

  // Opens a data connection, sends data_open and writes what the PC streams.
  // Returns every saved path once all files are saved (at once when they
  // already are). Failed errors delete the partial file; their text is the
  // one to send back in file_complete (see completion()).
  // REQUIRES: file_accept was sent; this object outlives the await, is not
  // moved meanwhile, and runs one receive_data at a time.
  asio::awaitable<Expected<std::vector<std::filesystem::path>, DataError>> receive_data(
      PcAddress pc, DataOptions options = {}, ProgressFn on_progress = {});

  // The transfer ended elsewhere (cancel, or the device gives up): deletes
  // the partial file; saved files stay. Later receive_data calls fail.
  void abandon();

  // The file_complete for the control connection: ok once every file is
  // saved, not ok with the reason after a failure, nullopt otherwise (also
  // after abandon(), which the caller reports with cancel).
  std::optional<FileComplete> completion() const;

 private:
  IncomingTransfer(FileOffer offer, std::filesystem::path folder);

  friend struct testing::Access;

  // receive_data, its connection cut after `cut` content bytes when set.
  asio::awaitable<Expected<std::vector<std::filesystem::path>, DataError>> receive(
      PcAddress pc, DataOptions options, ProgressFn on_progress, std::optional<std::uint64_t> cut);
  // receive's body, on the data connection's own strand.
  asio::awaitable<Expected<std::vector<std::filesystem::path>, DataError>> receive_on_strand(
      PcAddress pc, DataOptions options, ProgressFn on_progress, std::optional<std::uint64_t> cut);
  // One data connection's receiving, step by step (receive.cpp).
  class Receiving;
  // Records the failure, deletes the partial file; returns the error.
  DataError fail(std::string text);
  // Deletes the partial file (errors ignored) and forgets it.
  void drop_partial();
  // Length of the partial file; 0 when there is none or it can't be read.
  std::uint64_t partial_length() const;

  FileOffer offer_;
  std::filesystem::path folder_;
  std::vector<std::string> names_;
  std::uint64_t total_ = 0;
  std::vector<std::filesystem::path> saved_;  // saved_.size() is the current file's index
  std::optional<std::filesystem::path> partial_;
  std::optional<std::string> failure_;
  bool abandoned_ = false;
};

}  // namespace tavo::device
