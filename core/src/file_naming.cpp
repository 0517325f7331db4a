#include "tavo/file_naming.hpp"

#include <array>
#include <cstdint>
#include <system_error>
#include <utility>

#include "tavo/crypto.hpp"
#include "tavo/utf8.hpp"

namespace tavo {
namespace {


// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool is_separator(char32_t c) { return c == U'/' || c == U'\\'; }

char32_t ascii_upper(char32_t c) { return (c >= U'a' && c <= U'z') ? c - 32 : c; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Names Windows keeps for devices: CON, PRN, AUX, NUL, COM1-9, LPT1-9.
bool is_reserved_device_stem(std::u32string_view stem) {
  std::u32string up;
  for (char32_t c : stem) up.push_back(ascii_upper(c));
  if (up == U"CON" || up == U"PRN" || up == U"AUX" || up == U"NUL") return true;
  return up.size() == 4 && (up.starts_with(U"COM") || up.starts_with(U"LPT")) &&
         up[3] >= U'1' && up[3] <= U'9';
}

bool ends_with_ascii_ci(std::string_view name, std::string_view lower_suffix) {
  if (name.size() < lower_suffix.size()) return false;
  const std::string_view tail = name.substr(name.size() - lower_suffix.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    if (ascii_lower(tail[i]) != lower_suffix[i]) return false;
  }
  return true;
}

bool entry_exists(const std::filesystem::path& p) {
  std::error_code ec;
  // symlink_status: a link counts as an entry even when it points nowhere.
  const auto st = std::filesystem::symlink_status(p, ec);
  if (ec) return false;  // not there, or not checkable; creating it will tell
  return st.type() != std::filesystem::file_type::not_found;
}

struct MimeEntry {
  std::string_view extension;
  std::string_view mime;
};

constexpr std::array<MimeEntry, 21> kMimeTypes{{
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"txt", "text/plain"},
    {"log", "text/plain"},
    {"md", "text/plain"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"json", "application/json"},
    {"zip", "application/zip"},
    {"mp4", "video/mp4"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
}};

constexpr std::string_view kDefaultMime = "application/octet-stream";

// Checked in this order; the first that fits wins.
constexpr std::array<std::string_view, 5> kCompoundExtensions{".tar.gz", ".tar.bz2", ".tar.xz",
                                                              ".tar.zst", ".tar.lz"};
constexpr std::size_t kMaxExtensionChars = 8;

}  // namespace

std::filesystem::path path_from_utf8(std::string_view utf8) {
  return std::filesystem::path(
      std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
  const std::u8string u8 = path.u8string();
  return repair_utf8(std::string_view(reinterpret_cast<const char*>(u8.data()), u8.size()));
}

std::string mime_for_path(const std::filesystem::path& path) {
  const std::u8string u8 = path.filename().u8string();
  const std::string_view name(reinterpret_cast<const char*>(u8.data()), u8.size());
  const std::size_t dot = name.rfind('.');
  // No ".", or only a leading one (".profile"): no extension.
  if (dot == std::string_view::npos || dot == 0) return std::string(kDefaultMime);
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) c = ascii_lower(c);
  for (const MimeEntry& e : kMimeTypes) {
    if (e.extension == ext) return std::string(e.mime);
  }
  return std::string(kDefaultMime);
}

std::string sanitize_file_name(std::string_view offered) {
  const std::u32string text = decode_utf8_lossy(offered);

  // 1. The last non-empty piece between separators.
  std::size_t end = text.size();
  while (end > 0 && is_separator(text[end - 1])) --end;
  std::size_t begin = end;
  while (begin > 0 && !is_separator(text[begin - 1])) --begin;

  // 2. No control or bidirectional formatting characters.
  std::u32string name;
  for (std::size_t i = begin; i < end; ++i) {
    if (!is_hidden_control(text[i])) name.push_back(text[i]);
  }

  // 3. Trim white space at both ends.
  std::size_t first = 0;
  while (first < name.size() && is_white_space(name[first])) ++first;
  std::size_t last = name.size();
  while (last > first && is_white_space(name[last - 1])) --last;
  name = name.substr(first, last - first);

  // 4. No leading dots: no hidden files, and never "." or "..".
  name.erase(0, name.find_first_not_of(U'.'));  // npos: all of it

  // 5. Characters Windows refuses in names.
  for (char32_t& c : name) {
    switch (c) {
      case U'<': case U'>': case U':': case U'"': case U'|': case U'?': case U'*':
        c = U'_';
        break;
      default:
        break;
    }
  }

  // 6. Windows drops trailing dots and spaces.
  while (!name.empty() && (name.back() == U'.' || name.back() == U' ')) name.pop_back();

  // 7. Device names.
  const std::size_t stem_end = name.find(U'.');
  if (is_reserved_device_stem(std::u32string_view(name).substr(0, stem_end))) {
    name.insert(name.begin(), U'_');
  }

  // 8. Length in scalar values.
  if (name.size() > MAX_NAME_CHARS) name.resize(MAX_NAME_CHARS);

  // 9.
  if (name.empty()) return "file";
  return encode_utf8(name);
}

NameParts split_extension(std::string_view name) {
  // The compound extensions are ASCII. Full lower-casing maps only two
  // non-ASCII scalar values to text with ASCII in it: U+212A KELVIN SIGN to
  // "k", and U+0130 to "i" + U+0307, which ends in a non-ASCII mark. Neither
  // "k" nor a trailing "i" occurs in these extensions, so the lower-cased
  // name ends with one exactly when the name's last bytes are that
  // extension in any ASCII case, and those bytes are its last characters.
  for (std::string_view compound : kCompoundExtensions) {
    if (name.size() > compound.size() && ends_with_ascii_ci(name, compound)) {
      const std::size_t cut = name.size() - compound.size();
      return {std::string(name.substr(0, cut)), std::string(name.substr(cut))};
    }
  }
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0) {
    const std::string_view after = name.substr(dot + 1);
    bool plain = !after.empty() && after.size() <= kMaxExtensionChars;
    for (char c : after) plain = plain && is_ascii_alnum(c);
    if (plain) return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
  }
  return {std::string(name), std::string()};
}

std::string strip_copy_counter(std::string_view stem) {
  const std::size_t open = stem.rfind(" (");
  if (open == std::string_view::npos) return std::string(stem);
  const std::string_view after = stem.substr(open + 2);
  if (after.size() < 2 || after.back() != ')') return std::string(stem);
  for (char c : after.substr(0, after.size() - 1)) {
    if (c < '0' || c > '9') return std::string(stem);
  }
  return std::string(stem.substr(0, open));
}

namespace {

// The longest prefix of `text` of at most `max` bytes that ends at a
// character boundary (never inside a UTF-8 sequence).
std::string_view utf8_prefix(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t cut = max;
  while (cut > 0 && (static_cast<std::uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

// stem + suffix + extension, the stem cut so that the whole fits.
std::string fit_parts(std::string_view stem, std::string_view suffix, std::string_view extension) {
  const std::size_t fixed = suffix.size() + extension.size();
  if (fixed >= kMaxNameBytes) return std::string(utf8_prefix(std::string(stem) + std::string(suffix), kMaxNameBytes));
  std::string out(utf8_prefix(stem, kMaxNameBytes - fixed));
  out += suffix;
  out += extension;
  return out;
}

}  // namespace

std::string fit_name_bytes(std::string_view name) {
  if (name.size() <= kMaxNameBytes) return std::string(name);
  const NameParts parts = split_extension(name);
  return fit_parts(parts.stem, {}, parts.extension);
}

std::filesystem::path unique_path(const std::filesystem::path& folder, std::string_view name) {
  std::filesystem::path candidate = folder / path_from_utf8(fit_name_bytes(name));
  if (!entry_exists(candidate)) return candidate;
  const NameParts parts = split_extension(name);
  const std::string base = strip_copy_counter(parts.stem);
  for (std::uint64_t n = 1;; ++n) {
    candidate = folder / path_from_utf8(fit_parts(base, " (" + std::to_string(n) + ")", parts.extension));
    if (!entry_exists(candidate)) return candidate;
  }
}

std::string new_partial_file_name() {
  return "." + new_uuid_v4() + std::string(kPartialFileSuffix);
}

}  // namespace tavo
