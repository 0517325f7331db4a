// The core's one seam to the operating system: files, locks, syncs and
// socket options. Everything else in the core is portable C++ over these;
// os_posix.cpp implements them for Linux (another system is one more file).
// Every call blocks on the file system and belongs on the blocking pool,
// except where said.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <system_error>

#include "tavo/crypto.hpp"
#include "tavo/expected.hpp"

namespace tavo::os {

// An open file as the system knows it.
using FileHandle = int;
inline constexpr FileHandle kNoFile = -1;

// Closes `file` unless it is kNoFile.
void close_file(FileHandle file);

// ------------------------------------------------------------- small files

// Whether `path` exists; an error other than "no such file" is an error, so
// an unreadable disk never passes for an empty folder.
Expected<bool, std::error_code> file_present(const std::filesystem::path& path);

// Creates `dir` and its missing parents, each with mode 0700 whatever the
// umask. Succeeds when `dir` already is a directory.
Expected<void, std::error_code> create_private_dirs(const std::filesystem::path& dir);

// Creates `folder` and its missing parents with exactly `mode`, whatever the
// umask. Succeeds when it already is a directory.
Expected<void, std::error_code> create_folders(const std::filesystem::path& folder, unsigned mode);

// Writes all bytes and syncs before closing; the file ends up with exactly
// `mode`, whatever the umask. With `exclusive` the file must not exist yet;
// otherwise it is truncated. A link in its place is never followed. A
// failed write deletes what it wrote.
Expected<void, std::error_code> write_file_durably(const std::filesystem::path& path,
                                                   std::span<const std::uint8_t> data, unsigned mode,
                                                   bool exclusive);

// Makes a rename or link in `dir` durable. Best effort.
void sync_directory(const std::filesystem::path& dir);

// -------------------------------------------------------- names and links

// Gives `from` the name `to` without ever replacing a file that has it:
// std::errc::file_exists when one does. Falls back to a plain rename only
// where the file system can do nothing exclusive.
std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// A second name for a file; std::errc::file_exists when `to` exists.
std::error_code hard_link(const std::filesystem::path& from, const std::filesystem::path& to);

// Gives `from` the name `to`, replacing whatever file has it, in one step.
std::error_code rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Deletes a name; a missing one is not an error.
void remove_file(const std::filesystem::path& path);

// What a name is, without following a final link.
enum class NodeKind { Missing, Regular, Link, Other };
Expected<NodeKind, std::error_code> node_kind(const std::filesystem::path& path);

// The name a chain of symbolic links at `path` ends at (`path` itself when
// it is no link); the end may be missing. Links are read relative to their
// own folder. A loop is std::errc::too_many_symbolic_link_levels.
Expected<std::filesystem::path, std::error_code> follow_links(const std::filesystem::path& path);

// Whether `path` (not following a link) still names the file open as `file`.
bool still_named(FileHandle file, const std::filesystem::path& path);

// ------------------------------------------------------------ open files

// Opens a file to read without blocking on what is not one (a FIFO would
// wait for a writer, a device would never end): the handle of a regular
// file and its size, or std::errc::invalid_argument for anything else.
struct OpenedFile {
  FileHandle file = kNoFile;
  std::int64_t size = 0;
};
Expected<OpenedFile, std::error_code> open_regular_for_reading(const std::filesystem::path& path);

// Creates a new, empty file for reading and writing, readable by the owner
// only; never follows a link and fails with file_exists when the name is taken.
Expected<FileHandle, std::error_code> create_private_file(const std::filesystem::path& path);

// Opens an existing regular file for reading (and writing), following no
// link, without blocking on a FIFO put in its place; anything but a regular
// file is std::errc::invalid_argument.
Expected<FileHandle, std::error_code> open_regular_nofollow(const std::filesystem::path& path, bool write);

// Takes the file's exclusive lock without waiting; false when another open
// file holds it. The lock goes with the handle, and with the process.
bool try_lock(FileHandle file);

Expected<std::int64_t, std::error_code> file_size(FileHandle file);

// Reads up to `into.size()` bytes at `offset`; 0 at the end.
Expected<std::size_t, std::error_code> read_at(FileHandle file, std::span<std::uint8_t> into, std::int64_t offset);

// Writes all of `data` at the file's position, in pieces of at most `piece` bytes.
Expected<void, std::error_code> write_all(FileHandle file, std::span<const std::uint8_t> data, std::size_t piece);

// Moves the file's position to `offset`.
Expected<void, std::error_code> seek_to(FileHandle file, std::int64_t offset);

// Sets exactly `mode`; best effort.
void set_file_mode(FileHandle file, unsigned mode);

Expected<void, std::error_code> sync_file(FileHandle file);

// Syncs the whole file system the file lives on, which costs about one file's
// sync and covers every file on it. False where that cannot be done.
bool sync_file_system(FileHandle file);

// Asks the disk to start writing the range, and waits until the range before
// it is written: a long write never piles up unwritten data. Best effort.
void start_writeback(FileHandle file, std::int64_t from, std::int64_t length);
void wait_writeback(FileHandle file, std::int64_t from, std::int64_t length);

// ----------------------------------------------------------------- locks

// A file opened and exclusively locked by this process. The lock lasts until
// the object goes away, or the process ends however it ends; it is not
// inherited by programs this process starts.
class LockedFile {
 public:
  explicit LockedFile(FileHandle file) : file_(file) {}
  ~LockedFile();
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;

 private:
  FileHandle file_;
};

// Creates `path` with exactly `mode` if it is missing and locks it without
// waiting. A lock held elsewhere, by this process or another, is
// std::errc::resource_unavailable_try_again.
Expected<std::unique_ptr<LockedFile>, std::error_code> lock_file(const std::filesystem::path& path, unsigned mode);

// ---------------------------------------------------------------- sockets

// A device that vanished from the network without FIN or RST is noticed by
// the kernel within about a minute, even on a connection only read from.
// Does not block.
void enable_keepalive(int native_socket);

}  // namespace tavo::os
