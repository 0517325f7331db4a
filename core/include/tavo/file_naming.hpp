// File names and MIME types for transfers: the MIME type of a file offered by
// this PC, the cleaning of a name offered by another device, and the choice of
// a free name in the save folder.
//
// Thread safety: every function may be called from any thread. None writes to
// the file system; unique_path only checks whether entries exist.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavo {

// Longest name, in Unicode scalar values, that sanitize_file_name keeps.
inline constexpr std::size_t MAX_NAME_CHARS = 200;

// Suffix of the partial files that incoming data is written to.
inline constexpr std::string_view kPartialFileSuffix = ".tavo-part";

// MIME type of a local file, from the extension of its file name (ASCII
// case-insensitive, exact match); "application/octet-stream" when unknown.
std::string mime_for_path(const std::filesystem::path& path);

// Turns a name offered by another device into one that is safe to create in
// the save folder. The input is any byte string: invalid UTF-8 is replaced by
// U+FFFD first, so the result is always valid UTF-8. The result is never
// empty, never "." or "..", has no "/", "\", hidden controls (see
// is_hidden_control) or leading ".", and has at most MAX_NAME_CHARS scalar
// values.
std::string sanitize_file_name(std::string_view offered);

struct NameParts {
  std::string stem;
  std::string extension;  // with its leading ".", or empty
  bool operator==(const NameParts&) const = default;
};

// Splits a name into stem and extension; ".tar.gz" and its kin count as one
// extension.
NameParts split_extension(std::string_view name);

// Longest file name, in bytes, that Linux file systems store.
inline constexpr std::size_t kMaxNameBytes = 255;

// `name` cut to at most kMaxNameBytes bytes at a character boundary, keeping
// its extension: 200 two-byte characters are valid for sanitize_file_name
// but not for the file system.
std::string fit_name_bytes(std::string_view name);

// "x (12)" -> "x"; anything not ending in " (digits)" is returned unchanged.
std::string strip_copy_counter(std::string_view stem);

// The first of folder/name, folder/"base (1).ext", folder/"base (2).ext", …
// that does not exist (an entry of any kind, a dangling link included,
// counts as existing). An entry that cannot be checked counts as free, so
// that creating it reports the real error instead of the search never ending.
// Every candidate, counter included, fits in kMaxNameBytes bytes.
// REQUIRES: name is a single path component, e.g. from sanitize_file_name.
std::filesystem::path unique_path(const std::filesystem::path& folder, std::string_view name);

// "." + a new random UUID + ".tavo-part": the name of a partial file in the
// save folder. Offered names never start with ".", so they cannot collide.
std::string new_partial_file_name();

// Paths cross to and from text only through these two, never through
// path.string() or c_str(), which mean the ANSI code page on Windows.
// A path for UTF-8 text on every platform.
std::filesystem::path path_from_utf8(std::string_view utf8);
// The path as UTF-8 text; bytes that are not UTF-8 (possible in Linux file
// names) become U+FFFD, so the text is always valid in JSON and on screen.
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace tavo
