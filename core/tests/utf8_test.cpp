/*
 * Runs byte strings through the UTF-8 helpers and compares the results with tables. The first test
 * checks that validation, repair and the round trip through decoding agree with each other; the
 * second checks how clean_device_name repairs, filters and shortens a name.
 */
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
  // How many replacements appear depends on where a sequence breaks. \xE2\x82 is a proper
  // beginning and becomes one, while \xE0\x80\xAF gives three, because \x80 may not follow \xE0.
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
    // Text counts as valid exactly when repairing it changes nothing.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.repaired);
    EXPECT_TRUE(is_valid_utf8(repair_utf8(c.in)));
    EXPECT_EQ(encode_utf8(decode_utf8_lossy(c.in)), c.repaired);
  }
}

// Names from the network lose what would steer a terminal or reorder text.
TEST(Utf8, DeviceNamesLoseHiddenControlsAndAreCut) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  // Only the control characters go: the printable rest of an escape sequence, such as "[2J", stays
  // as text.
  const Case cases[] = {
      {"plain", "Zoë's phone", "Zoë's phone"},
      {"escape sequence", "\x1b]0;owned\x07Pixel\x1b[2J", "]0;ownedPixel[2J"},
      {"line breaks, tab, DEL and C1", "a\nb\r\tc\x7f\xc2\x85" "d", "abcd"},
      {"bidi override and isolates", "\xe2\x80\xae" "exe.txt\xe2\x81\xa6x\xe2\x81\xa9", "exe.txtx"},
      {"neighbours of the bidi range stay", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
      {"invalid UTF-8 repaired", "caf\xe9", "caf\xef\xbf\xbd"},
      {"64 characters kept, counted after cleaning", "\x01" + std::string(70, 'x'), std::string(64, 'x')},
      {"cut between characters", std::string(63, 'x') + "\xc3\xa9\xc3\xa9", std::string(63, 'x') + "\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clean_device_name(c.in), c.out);
  }
  // The limit counts characters that are kept, so 200000 dropped ones ahead of "ok" don't use it
  // up.
  EXPECT_EQ(clean_device_name(std::string(200'000, '\x1b') + "ok"), "ok");
}

}  // namespace
}  // namespace tavo
