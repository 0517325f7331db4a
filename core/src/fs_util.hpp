// Small POSIX file helpers for the core's own files (identity, keys, stores).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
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
// gets mode 0700. Succeeds when it already is a directory.
Expected<void, std::error_code> create_private_dirs(const std::filesystem::path& dir);

// Writes all bytes with the given mode and fsyncs before closing. With
// `exclusive` the file must not exist yet (O_EXCL); otherwise it is truncated
// and its mode reset to `mode`.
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

}  // namespace tavo::fs
