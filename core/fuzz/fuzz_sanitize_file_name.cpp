// Arbitrary bytes as an offered file name: the result must always be a plain,
// non-empty name that cannot leave the folder it is joined to.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tavo/file_naming.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Counts scalar values, failing on anything that is not valid UTF-8.
std::size_t utf8_scalar_count(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    std::size_t len = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3
                                   : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    check(len != 0 && i + len <= s.size());
    std::uint32_t cp = len == 1 ? b : b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<std::uint8_t>(s[i + k]);
      check((c & 0xC0) == 0x80);
      cp = (cp << 6) | (c & 0x3F);
    }
    const std::uint32_t min = len == 1 ? 0 : len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    check(cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF));
    // No control characters survive, C0 or C1.
    check(cp > 31 && !(cp >= 127 && cp <= 159));
    i += len;
  }
  return count;
}

// Everything a sanitized name must be, whatever came in.
void check_safe(const std::string& name) {
  check(!name.empty());
  check(name != "." && name != "..");
  check(name.front() != '.');
  check(name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos);
  check(name.find_first_of("<>:\"|?*") == std::string::npos);
  check(utf8_scalar_count(name) <= tavo::MAX_NAME_CHARS);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string out = tavo::sanitize_file_name(in);
  check_safe(out);
  // Sanitizing again is not always a no-op: ". x" keeps " x", whose space
  // goes on the next pass; a name cut at 200 can end in a dot or a space;
  // a lone no-break space becomes "file". The result must still be safe.
  check_safe(tavo::sanitize_file_name(out));
  return 0;
}
