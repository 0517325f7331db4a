// Small POSIX file helpers for the application's own files.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "tavo/expected.hpp"

namespace tavo::app {

// The contents of a regular file of at most `max_size` bytes. Nothing for a
// missing or unreadable file, a larger one, or anything that is not a
// regular file (a FIFO or a device cannot make the caller wait or read
// forever).
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t max_size);

// A new version of a file, written in full and synced to a uniquely named
// temporary file beside it, waiting to be renamed over the file. Renaming is
// atomic, so a crash, a full disk or a failed write leaves either the old
// file or the new one, never a torn one.
class PendingFile {
 public:
  // Writes `bytes` (mode 0600) next to `target`. On failure nothing is left
  // behind and `target` is untouched.
  static Expected<PendingFile, std::error_code> write(const std::filesystem::path& target,
                                                      std::string_view bytes);

  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  // Removes the temporary file unless it was committed.
  ~PendingFile();

  // Renames the temporary file over the target and syncs the folder.
  // REQUIRES: called at most once.
  Expected<void, std::error_code> commit();

 private:
  PendingFile(std::filesystem::path target, std::string temp)
      : target_(std::move(target)), temp_(std::move(temp)) {}

  std::filesystem::path target_;
  std::string temp_;  // empty once committed or moved from
};

// PendingFile::write followed by commit.
Expected<void, std::error_code> replace_file_durably(const std::filesystem::path& path,
                                                     std::string_view bytes);

// Creates `dir` and its missing parents with `mode` (less the umask).
// Succeeds when `dir` already is a directory.
Expected<void, std::error_code> create_dirs(const std::filesystem::path& dir, mode_t mode);

}  // namespace tavo::app
