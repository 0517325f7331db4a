// The files Tavo keeps for its user (identity, trusted devices, settings,
// keys, desktop entries): read with limits, replaced whole and durably,
// kept aside when they cannot be read, and parsed strictly when they are
// JSON. Every reader and writer of such a file goes through here, so they
// all give the same guarantees.
//
// Thread safety: the functions are free and keep no state; two writers of
// one file must take turns (each file here has one writer). Every call but
// parse_json_strictly blocks on the file system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "tavo/expected.hpp"

namespace tavo {

// ------------------------------------------------------------------ reading

struct ReadError {
  enum class Kind {
    Missing,     // no such file (nor a folder to hold it)
    NotRegular,  // a folder, a FIFO, a device, a socket
    TooLarge,    // more than the caller's limit
    Unreadable,  // the system refused or failed the read: `code` says why
  };
  Kind kind = Kind::Unreadable;
  std::error_code code;   // Unreadable: the system's error
  std::size_t limit = 0;  // TooLarge: the limit the read was given

  // "no such file", "not a regular file", "larger than <limit> bytes", or
  // the system's text.
  std::string text() const;
};

// The whole contents of the regular file at `path` (following links), when
// it holds at most `max_size` bytes. Never waits for what is not a regular
// file (a FIFO without a writer, a device) and never reads more than
// `max_size` + 1 bytes, even from a file that grows meanwhile.
Expected<std::string, ReadError> read_file_bounded(const std::filesystem::path& path, std::size_t max_size);

// ---------------------------------------------------------------- replacing

// Replaces the file at `path` with `bytes`: written to a temporary file
// beside it (the same name with the extension ".tmp", created or
// truncated, never through a link), synced, given exactly `mode` (whatever
// the umask), renamed over the file, and the folder synced. A crash or a
// failed write leaves either the old contents or the new ones, never a torn
// file; a failed write leaves no temporary file. When `path` is a symbolic
// link, the file it leads to is replaced and the link kept; a link (or a
// name) that leads to anything but a regular file or nothing is
// std::errc::invalid_argument, and nothing is written. The folder must
// exist. REQUIRES: one writer at a time per folder and name.
Expected<void, std::error_code> replace_file_durably(const std::filesystem::path& path,
                                                     std::span<const std::uint8_t> bytes, unsigned mode);
Expected<void, std::error_code> replace_file_durably(const std::filesystem::path& path, std::string_view bytes,
                                                     unsigned mode);

// What a file that could not be read is renamed to.
inline constexpr char kDamagedSuffix[] = ".damaged";

// `path` followed by kDamagedSuffix.
std::filesystem::path damaged_copy_path(const std::filesystem::path& path);

// Moves the file at `path` aside to damaged_copy_path(path), replacing an
// older one there, so that the next save does not overwrite what could not
// be read. The name is moved, not what it leads to: a symbolic link is kept
// as a link, its target untouched. A missing file is not an error.
Expected<void, std::error_code> keep_damaged_file(const std::filesystem::path& path);

// ------------------------------------------------------------------ folders

// Private folders: the data folder, the key folder, and their parents.
inline constexpr unsigned kPrivateFolderMode = 0700;

// Creates `folder` and its missing parents, each with exactly `mode`
// whatever the umask. Succeeds when `folder` already is a folder; leaves
// existing ones as they are.
Expected<void, std::error_code> create_folders(const std::filesystem::path& folder, unsigned mode);

// --------------------------------------------------------------------- JSON

// Files nest three levels deep; hostile nesting costs no more than this.
inline constexpr std::size_t kMaxFileJsonDepth = 64;

// One JSON value and nothing after it but whitespace, or nothing when the
// text is not JSON, is not valid UTF-8, holds a NUL byte, gives a key twice
// in any object, or nests deeper than kMaxFileJsonDepth. (The usual parser
// keeps the last of duplicated keys, which for a file means silently
// reading something else than was meant.) Never throws.
std::optional<nlohmann::json> parse_json_strictly(std::string_view text);

}  // namespace tavo
