// The save folder's files while they arrive: partial files, each locked for
// as long as its transfer may still resume, so that stale ones left by a
// process that ended can be told from those another running process (one
// with another data directory but the same save folder) is still writing.
// Private to the core; every call blocks on the file system and belongs on
// the blocking pool.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "tavo/expected.hpp"

namespace tavo::partial {

// Received files and created folders are never writable by group or others,
// whatever the umask.
inline constexpr unsigned kFolderMode = 0755;
inline constexpr unsigned kReceivedFileMode = 0644;

// Creates `folder` and its missing parents with kFolderMode.
Expected<void, std::error_code> create_folder(const std::filesystem::path& folder);

struct Created {
  int fd = -1;  // open for reading and writing, locked
  std::filesystem::path path;
};
// Creates a new, empty, locked partial file with a fresh name in `folder`.
Expected<Created, std::error_code> create(const std::filesystem::path& folder);

// Opens an existing partial file again for reading and writing, following no
// symbolic link and refusing anything but a regular file, and locks it.
Expected<int, std::error_code> reopen(const std::filesystem::path& path);

// Whether `path` still names the file open as `fd`.
bool still_named(int fd, const std::filesystem::path& path);

// Deletes the partial files in `folder` that no process holds locked: what a
// process that ended left behind. Returns how many were deleted.
std::size_t remove_stale(const std::filesystem::path& folder);

}  // namespace tavo::partial
