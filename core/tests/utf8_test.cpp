#include "tavo/utf8.hpp"

#include <gtest/gtest.h>

namespace tavo {
namespace {

// Each maximal ill-formed subpart becomes one U+FFFD.
TEST(Utf8, CheckAndRepair) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string in, repaired;
  };
  const Case cases[] = {
      {"ascii", "plain", "plain"},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"empty", "", ""},
      {"latin-1 byte", "caf\xE9.txt", "caf" + r + ".txt"},
      {"truncated three-byte sequence at the end", "a\xE2\x82", "a" + r},
      {"truncated four-byte sequence before ascii", "\xF0\x9F\x98x", r + "x"},
      {"overlong slash", "\xC0\xAF", r + r},
      {"overlong three-byte", "\xE0\x80\xAF", r + r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"lone continuation bytes", "\x80\xBF", r + r},
      {"bytes that never start anything", "\xF5\xFF", r + r},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(repair_utf8(c.in), c.repaired);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.repaired);
    EXPECT_TRUE(is_valid_utf8(repair_utf8(c.in)));
    EXPECT_EQ(encode_utf8(decode_utf8_lossy(c.in)), c.repaired);
  }
}

}  // namespace
}  // namespace tavo
