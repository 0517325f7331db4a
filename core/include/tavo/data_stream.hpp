// The content of a data connection, for both ends and both roles, with no
// I/O: the sender frames what it read, the receiver checks what arrived, and
// both work out where a resumed transfer continues.
//
// Layout after data_open (and data_ready, when the PC receives), every item
// one frame (frame.hpp):
//   for each file, in offer order, unless the receiver holds it whole:
//     content frames   1 to CHUNK_SIZE bytes each when sent by this code
//     end mark         an empty frame: the file's content is complete
//     digest frame     kDigestFrameLen bytes: SHA-256 of the whole file
//
// Thread safety: plain values; one thread at a time per object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tavo/crypto.hpp"
#include "tavo/frame_decoder.hpp"

namespace tavo {

// Largest content frame sent, and the size of the sender's read buffer.
inline constexpr std::size_t CHUNK_SIZE = 131'072;
// A digest frame: raw SHA-256.
inline constexpr std::size_t kDigestFrameLen = 32;

// ---------------------------------------------------------------- resuming

// What the receiver holds, as data_open or data_ready say it: `have` counts
// the bytes held of each file (0 beyond its end), `done` lists the files
// held whole.
struct Holdings {
  std::vector<std::int64_t> have;
  std::vector<std::uint32_t> done;
};

// The receiver's holdings when files before `file_index` are saved and
// `byte_count` bytes of the current one are in its partial file.
Holdings holdings_of(std::size_t file_count, std::size_t file_index, std::int64_t byte_count);

// Where the sender starts each file: at its size when listed in done,
// otherwise at its entry of have clamped to 0..size.
struct SendPlan {
  std::vector<std::int64_t> start;
  std::vector<bool> skip;  // listed in done: not even the end mark is sent
  std::uint64_t held = 0;  // the sum of start: bytes the receiver has
};
SendPlan plan_sending(std::span<const std::int64_t> sizes, std::span<const std::int64_t> have,
                      std::span<const std::uint32_t> done);

// Content bytes of all files before `file_index` plus `byte_count`.
std::uint64_t bytes_held(std::span<const std::int64_t> sizes, std::size_t file_index, std::int64_t byte_count);

// ---------------------------------------------------------------- sending

// One file's frames in one reused buffer: each chunk read into payload()
// becomes one content frame, and the file's last chunk carries the end mark
// and digest frame in the same write, so a small file leaves in one write.
class FileFramer {
 public:
  static constexpr std::size_t kTailLen = 2 * kFrameHeaderLen + kDigestFrameLen;
  static constexpr std::size_t kBufferSize = kFrameHeaderLen + CHUNK_SIZE + kTailLen;

  explicit FileFramer(std::int64_t size, std::int64_t start = 0);

  // Bytes of the file the receiver holds, read from its start: they count
  // in the digest only. REQUIRES: less than start() in all.
  void hash_held(std::span<const std::uint8_t> bytes);
  std::int64_t start() const { return start_; }
  // The next offset to read and how many bytes to read there (0 when only
  // the tail is left).
  std::int64_t offset() const { return offset_; }
  std::size_t next_length() const;
  bool finished() const { return finished_; }

  // Where the next chunk is read into. REQUIRES: buffer.size() == kBufferSize.
  static std::span<std::uint8_t> payload(std::span<std::uint8_t> buffer) {
    return buffer.subspan(kFrameHeaderLen, CHUNK_SIZE);
  }
  // Frames the `n` bytes just read into payload(); appends the tail when
  // they end the file, unless `tail` is false (a sender about to stop).
  // Returns how many bytes of `buffer` to write.
  // REQUIRES: 0 < n <= next_length(), or n == 0 when next_length() is 0.
  std::size_t frame(std::span<std::uint8_t> buffer, std::size_t n, bool tail = true);

 private:
  std::int64_t size_;
  std::int64_t start_;
  std::int64_t offset_;
  bool finished_ = false;
  std::unique_ptr<Sha256> digest_;
};

// ---------------------------------------------------------------- receiving

// Checks the frames of a transfer's files against the offer: counts, end
// marks and digests. The caller writes the content.
class StreamVerifier {
 public:
  enum class Verdict {
    Content,    // file bytes: hash() them and write them
    EndMark,    // the current file's content is complete; its digest is next
    Verified,   // the digest matched: the file is whole; the next one starts
    TooMuch,    // more content than the file's offered size
    Incomplete, // the digest came before the offered size was reached
    Corrupted,  // the digest frame is not 32 bytes or does not match
    Surplus,    // a frame after the last file
  };

  // Starts at file `first_file`; those before it are held already.
  explicit StreamVerifier(std::vector<std::int64_t> sizes, std::size_t first_file = 0);

  // The next frame's verdict. Content is counted but not hashed, so the
  // hashing can happen beside the write, off the reading thread.
  Verdict feed(std::span<const std::uint8_t> frame);
  void hash(std::span<const std::uint8_t> content) { digest_->update(content); }

  // Continues the current file after `bytes` already held (their digest
  // taken with hash()); for resuming.
  void resume_file(std::int64_t bytes) { byte_count_ = bytes; }
  // Starts the current file again from nothing.
  void restart_file();

  std::size_t file_index() const { return file_index_; }
  std::size_t file_count() const { return sizes_.size(); }
  std::int64_t byte_count() const { return byte_count_; }
  // The offered size of the current file. REQUIRES: !all_verified().
  std::int64_t file_size() const { return sizes_[file_index_]; }
  bool all_verified() const { return file_index_ >= sizes_.size(); }
  // The end mark came: the next frame is the current file's digest.
  bool expecting_digest() const { return end_mark_; }

 private:
  std::vector<std::int64_t> sizes_;
  std::size_t file_index_ = 0;
  std::int64_t byte_count_ = 0;
  bool end_mark_ = false;
  std::unique_ptr<Sha256> digest_;
};

// The texts both ends give for bad content; `sender` is "device" or "PC".
std::string data_failure_text(StreamVerifier::Verdict verdict, const std::string& name, const std::string& sender);

}  // namespace tavo
