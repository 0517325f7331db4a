// UTF-8 as this system checks and repairs it: well-formed means RFC 3629
// (no overlong forms, no surrogates, nothing above U+10FFFF), and repair
// replaces each maximal ill-formed subpart by U+FFFD, the Unicode
// recommended practice. Names and texts from other devices and from the file
// system pass through here before they are stored, shown or sent as JSON.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavo {

bool is_valid_utf8(std::string_view text);

// `text` with every ill-formed subpart replaced by U+FFFD.
std::string repair_utf8(std::string_view text);

// Scalar values, ill-formed subparts decoded as U+FFFD.
std::u32string decode_utf8_lossy(std::string_view text);
// REQUIRES: every element is a Unicode scalar value.
std::string encode_utf8(std::u32string_view text);

// Characters that must never reach a screen or a file from another device:
// C0 and C1 controls with DEL (a terminal or a log obeys escape sequences)
// and the bidirectional embeddings, overrides and isolates U+202A-U+202E,
// U+2066-U+2069 (they make "exe.txt" read as "txt.exe").
bool is_hidden_control(char32_t c);

// Longest device name kept, in Unicode scalar values.
inline constexpr std::size_t MAX_DEVICE_NAME_CHARS = 64;

// A device's name as this PC shows and stores it: repaired, without hidden
// controls, cut to MAX_DEVICE_NAME_CHARS scalar values.
std::string clean_device_name(std::string_view name);

}  // namespace tavo
