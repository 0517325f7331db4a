#include "ui/text.hpp"

#include <locale.h>
#include <wctype.h>

#include <vector>

#include "tavo/utf8.hpp"

namespace tavo::app::ui {

namespace {

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Byte offsets where each character of well-formed `text` starts, and its
// size as the last entry.
std::vector<std::size_t> char_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_continuation(text[i])) starts.push_back(i);
  }
  starts.push_back(text.size());
  return starts;
}

// The Unicode case tables, whatever locale the process runs in; none when
// the C library has no UTF-8 locale, and then only ASCII is lower-cased.
locale_t utf8_ctype() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return loc;
}

}  // namespace

std::size_t char_count(std::string_view text) { return decode_utf8_lossy(text).size(); }

std::string truncate_chars(std::string_view text, std::size_t max_chars) {
  std::string whole = repair_utf8(text);
  const auto starts = char_starts(whole);
  const std::size_t count = starts.size() - 1;
  if (count <= max_chars) return whole;
  whole.resize(starts[max_chars - 1]);
  return whole + kEllipsis;
}

std::string truncate_to_width(std::string_view text, float max_width,
                              const std::function<float(std::string_view)>& width) {
  std::string whole = repair_utf8(text);
  if (width(whole) <= max_width) return whole;
  const auto starts = char_starts(whole);
  // The most characters that still fit with the ellipsis; widths grow with
  // the prefix, so a binary search finds it in a few measurements even for
  // very long names.
  std::size_t lo = 0;
  std::size_t hi = starts.size() - 2;  // the whole text did not fit
  std::string candidate;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo + 1) / 2;
    candidate.assign(whole, 0, starts[mid]);
    candidate += kEllipsis;
    if (width(candidate) <= max_width) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  whole.resize(starts[lo]);
  return whole + kEllipsis;
}

std::string lower_case(std::string_view text) {
  std::u32string chars = decode_utf8_lossy(text);
  const locale_t loc = utf8_ctype();
  for (char32_t& c : chars) {
    if (c < 0x80) {
      if (c >= U'A' && c <= U'Z') c += U'a' - U'A';
    } else if (loc != locale_t{}) {
      const auto lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
      // Only scalar values: a table that maps elsewhere is not trusted.
      if (lower <= 0x10FFFF && (lower < 0xD800 || lower > 0xDFFF)) c = lower;
    }
  }
  return encode_utf8(chars);
}

std::string display_path(const std::filesystem::path& path, const std::filesystem::path& home) {
  std::filesystem::path base = home.lexically_normal();
  if (!base.has_filename()) base = base.parent_path();
  if (base.is_absolute() && base.has_filename()) {
    auto p = path.begin();
    auto h = base.begin();
    while (h != base.end() && p != path.end() && *h == *p) {
      ++h;
      ++p;
    }
    if (h == base.end()) {
      std::string shown = "~";
      for (; p != path.end(); ++p) {
        if (p->empty()) continue;  // a trailing separator
        shown += '/';
        shown += p->string();
      }
      return repair_utf8(shown);
    }
  }
  return repair_utf8(path.string());
}

}  // namespace tavo::app::ui
