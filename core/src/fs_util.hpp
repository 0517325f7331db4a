// Small POSIX file helpers for the core's own files (identity, keys, stores).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <system_error>

#include "tavo/crypto.hpp"
#include "tavo/expected.hpp"

namespace tavo::fs {

// Reads a whole regular file. errno-style error on failure.
Expected<Bytes, std::error_code> read_file_bytes(const std::filesystem::path& path);
inline std::optional<Bytes> read_file(const std::filesystem::path& path) {
  auto r = read_file_bytes(path);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Creates `dir` and its missing parents; `dir` itself, when created here,
// gets mode 0700 whatever the umask. Succeeds when it already is a directory.
Expected<void, std::error_code> create_private_dirs(const std::filesystem::path& dir);

// Writes all bytes and fsyncs before closing; the file ends up with exactly
// `mode`, whatever the umask. With `exclusive` the file must not exist yet
// (O_EXCL); otherwise it is truncated.
Expected<void, std::error_code> write_file_durably(const std::filesystem::path& path,
                                                   std::span<const std::uint8_t> data, mode_t mode,
                                                   bool exclusive);

// Writes to a temporary sibling, fsyncs it and renames it over `path`, so a
// crash leaves either the old or the new contents, never a torn file.
Expected<void, std::error_code> replace_file_atomically(const std::filesystem::path& path,
                                                        std::span<const std::uint8_t> data,
                                                        mode_t mode);

// Makes a rename or link in `dir` durable. Best effort.
void sync_directory(const std::filesystem::path& dir);

// A file opened and exclusively locked by this process. The lock lasts until
// the object goes away, or the process ends however it ends; it is not
// inherited by programs this process starts.
class LockedFile {
 public:
  explicit LockedFile(int fd) : fd_(fd) {}
  ~LockedFile();
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;

 private:
  int fd_;
};

// Creates `path` with exactly `mode` if it is missing and locks it without
// waiting. A lock held elsewhere, by this process or another, is
// std::errc::resource_unavailable_try_again.
Expected<std::unique_ptr<LockedFile>, std::error_code> lock_file(const std::filesystem::path& path,
                                                                 mode_t mode);

}  // namespace tavo::fs
