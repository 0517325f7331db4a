// Received files on disk, for the PC's incoming transfers: the receive
// state behind its asynchronous lock, partial files, content writes, and
// settling verified files under their final names. Every function blocks on
// the file system and runs on the blocking pool with the receive lock held.
// Private to the core.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "tavo/data_stream.hpp"
#include "tavo/expected.hpp"
#include "tavo/transfer_record.hpp"

namespace tavo {

// A file being received is handed to the disk in steps of this size, and
// the step before is waited for, so the sync that ends it finds little left
// to write and unwritten data never piles up in memory.
inline constexpr std::int64_t kWritebackStep = 2 << 20;
// Received data goes to the file in writes of this size: the kernel places
// small writes in the page cache for markedly less CPU than one 128 KiB write.
inline constexpr std::size_t kWritePiece = 16 * 1024;

// What a failed step on disk reports: the text shown on the transfer.
using ReceiveResult = Expected<void, std::string>;

inline constexpr char kSaveErrorPrefix[] = "Couldn't save the file: ";
// "Couldn't save the file: " and the error's text.
std::string save_error(const std::error_code& ec);

// A received file whose digest matched, still under its partial name until
// it is on disk for good.
struct VerifiedFile {
  int fd = -1;
  std::filesystem::path partial;
  std::string name;  // sanitized
};

// What has been received of an incoming transfer.
struct ReceiveState {
  StreamVerifier verifier{{}};  // the offered sizes, set when the offer arrives
  std::optional<std::filesystem::path> partial;
  // The open partial file. Kept open between data connections: its lock
  // tells other processes the file may still be resumed.
  int fd = -1;
  std::int64_t writeback_from = 0;  // where the disk has not been asked to write yet
  std::int64_t written_back = 0;    // what is on the disk already
  // Files before the verifier's index that are verified but not yet in the
  // save folder, in order; the settling task moves them there.
  std::vector<VerifiedFile> unsettled;
  bool settling = false;  // a settling task is running

  void close_file();
  ~ReceiveState();
};

// Creates the current file's partial file in `folder`.
ReceiveResult create_partial(ReceiveState& rs, const std::filesystem::path& folder);

// Makes the receive state hold the current file's partial file open (the
// descriptor kept from the last data connection, which still holds its lock,
// or the file opened again) with the verifier's digest over all of it; one
// longer than `offered` is deleted and the file starts again. Fails with the
// system's error text.
ReceiveResult resume_partial(ReceiveState& rs, std::int64_t offered);

// Hashes and appends content the verifier has counted, creating the partial
// file first when there is none.
ReceiveResult write_content(ReceiveState& rs, std::span<const std::uint8_t> payload,
                            const std::filesystem::path& folder);

// Puts verified files on disk for good, then moves them into place in
// order, adding their final paths to the record. Whatever cannot be saved is
// deleted. Fails with the first failure's text.
ReceiveResult settle_files(std::vector<VerifiedFile>& batch, const std::filesystem::path& folder,
                           TransferRecord& record);

}  // namespace tavo
