/*
 * Decodes, checks, repairs and encodes UTF-8. The walks over bytes go through decode_at, which
 * judges one sequence and reports how far to step; that length is at least 1, so they end even on
 * broken input. is_valid_utf8 stops at the first bad sequence, while repair_utf8 and
 * decode_utf8_lossy put U+FFFD in its place and go on. clean_device_name filters the decoded code
 * points and encodes what is left.
 */
#include "tavo/utf8.hpp"

#include <cstdint>

namespace tavo {
namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;

struct Decoded {
  char32_t value = 0;
  std::size_t length = 0;  // bytes taken: the sequence, or the ill-formed subpart
  bool ok = false;
};

// Decodes the sequence starting at `i`. An ill-formed one is taken as its
// maximal subpart: the bytes that could still have begun a valid sequence;
// the byte that did not fit starts the next one.
Decoded decode_at(std::string_view in, std::size_t i) {
  // char may be signed; without the cast, bytes from 0x80 up could turn negative and miss the
  // range checks.
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(in[k]); };
  // Read without a bounds check, so `i` must be below in.size(); the callers' loop conditions see
  // to that.
  const std::uint8_t b0 = byte(i);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need = 0;               // continuation bytes expected
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {kReplacementCharacter, 1, false};
  }
  std::size_t j = i + 1;
  for (std::size_t k = 0; k < need; ++k, ++j) {
    const std::uint8_t min = k == 0 ? lo : 0x80;
    const std::uint8_t max = k == 0 ? hi : 0xBF;
    // The length leaves out the byte that failed. E2 82 41 gives one replacement of length 2, then
    // 'A'; ED A0 80 fails at its second byte, so it becomes three replacements of length 1.
    if (j >= in.size() || byte(j) < min || byte(j) > max) return {kReplacementCharacter, j - i, false};
    cp = (cp << 6) | (byte(j) & 0x3F);
  }
  return {cp, j - i, true};
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // U+20AC goes out as E2 82 AC: the top 4 bits, then 6 and 6.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    if (!d.ok) return false;
    i += d.length;
  }
  return true;
}

std::string repair_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    if (d.ok) {
      out.append(text.substr(i, d.length));
    } else {
      append_utf8(out, kReplacementCharacter);
    }
    i += d.length;
  }
  return out;
}

std::u32string decode_utf8_lossy(std::string_view text) {
  std::u32string out;
  // A sequence takes at least one byte, so there are never more code points than bytes.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    out.push_back(d.value);
    i += d.length;
  }
  return out;
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

bool is_hidden_control(char32_t c) {
  // C0 controls, DEL with the C1 controls, then the bidirectional embeddings and overrides, and
  // the isolates.
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::string clean_device_name(std::string_view name) {
  std::u32string kept;
  for (char32_t c : decode_utf8_lossy(name)) {
    // The limit counts code points kept, not bytes, so dropped controls do not use it up.
    if (kept.size() == MAX_DEVICE_NAME_CHARS) break;
    if (!is_hidden_control(c)) kept.push_back(c);
  }
  return encode_utf8(kept);
}

}  // namespace tavo
