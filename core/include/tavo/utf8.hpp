// UTF-8 as this system checks and repairs it: well-formed means RFC 3629
// (no overlong forms, no surrogates, nothing above U+10FFFF), and repair
// replaces each maximal ill-formed subpart by U+FFFD, the Unicode
// recommended practice. Names and texts from other devices and from the file
// system pass through here before they are stored, shown or sent as JSON.
#pragma once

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

}  // namespace tavo
