/*
 * Pins down the JSON text of the settings in both directions: the exact bytes that
 * format_settings_json writes, and what parse_settings_json accepts or refuses. The parser takes a
 * Settings with the defaults along with the text, and returns no value when it refuses the file,
 * so a faulty file never yields a partly read result. Most expectations start from base(), which
 * also serves as the defaults, and with() derives a changed copy for the table of accepted texts.
 * The last tests cover faults of syntax, type, range and encoding, and nesting around the depth
 * limit.
 */
#include "settings/json.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tavo/durable_file.hpp"

namespace tavo::app {
namespace {

// Parentheses matter here: with braces, 64 and 'a' would be taken as a list of two characters.
const std::string kIdA(64, 'a');
const std::string kIdB(64, 'b');

// Only save_dir is set; the rest stays as Settings initialises it, which EmptyMapAndNoPort shows
// to be both clipboard flags true, no device entries and no port.
Settings base() {
  Settings s;
  s.save_dir = "/home/ana/Downloads/Tavo";
  return s;
}

TEST(SettingsJson, WritesExactPrettyFormInKeyOrder) {
  Settings s = base();
  s.send_clipboard = false;
  s.save_dir = "/home/ana/Tavo \"files\"\\é";
  s.device_prefs[kIdA] = {true, true};
  s.device_prefs[kIdB] = {false, false};
  s.listen_port = 47637;
  // Two spaces per level and no line break after the last brace. The device ids appear in
  // ascending order.
  const std::string expected = "{\n"
                               "  \"send_clipboard\": false,\n"
                               "  \"receive_clipboard\": true,\n"
                               "  \"save_dir\": \"/home/ana/Tavo \\\"files\\\"\\\\é\",\n"
                               "  \"device_prefs\": {\n"
                               "    \"" + kIdA + "\": {\n"
                               "      \"favorite\": true,\n"
                               "      \"share_clipboard\": true\n"
                               "    },\n"
                               "    \"" + kIdB + "\": {\n"
                               "      \"favorite\": false,\n"
                               "      \"share_clipboard\": false\n"
                               "    }\n"
                               "  },\n"
                               "  \"listen_port\": 47637\n"
                               "}";
  auto out = format_settings_json(s);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, expected);
  // Parsed against plain Settings{}, so save_dir can only come from the text. A refused parse also
  // fails here, because an empty optional never equals a value.
  ASSERT_EQ(parse_settings_json(*out, Settings{}), s);
}

TEST(SettingsJson, EmptyMapAndNoPort) {
  auto out = format_settings_json(base());
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "{\n"
                  "  \"send_clipboard\": true,\n"
                  "  \"receive_clipboard\": true,\n"
                  "  \"save_dir\": \"/home/ana/Downloads/Tavo\",\n"
                  "  \"device_prefs\": {},\n"
                  "  \"listen_port\": null\n"
                  "}");
}

TEST(SettingsJson, RefusesToWriteInvalidUtf8) {
  Settings s = base();
  // The byte 0xff occurs nowhere in valid UTF-8.
  s.save_dir = "/home/ana/\xff";
  auto out = format_settings_json(s);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "path contains invalid UTF-8 characters");

  // Starts afresh, as the bad path would otherwise still be there and could be reported instead of
  // the device id.
  s = base();
  // 0xc3 opens a two-byte sequence whose second byte is missing.
  s.device_prefs["\xc3"] = {true, true};
  out = format_settings_json(s);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "device id contains invalid UTF-8 characters");
}

struct Accepted {
  const char* name;
  std::string json;
  Settings expected;
};

// Takes a plain function pointer, so the lambdas passed in cannot capture anything. The edit works
// on a fresh copy of base(), and cases cannot affect each other.
Settings with(void (*edit)(Settings&)) {
  Settings s = base();
  edit(s);
  return s;
}

// Within a device entry, a missing favorite reads as false and a missing share_clipboard as true:
// {"favorite": true} gives {true, true}, and {"share_clipboard": false} gives {false, false}. An
// entry that ends up as {false, true} says nothing beyond the defaults and is left out of the map.
TEST(SettingsJson, MissingKeysTakeDefaultsAndUnknownKeysAreIgnored) {
  const Accepted cases[] = {
      {"empty object", "{}", base()},
      {"only send_clipboard", R"({"send_clipboard": false})",
       with([](Settings& s) { s.send_clipboard = false; })},
      {"all keys, compact",
       R"({"send_clipboard":true,"receive_clipboard":false,"save_dir":"C:\\Users\\ana\\Tavo","device_prefs":{},"listen_port":5000})",
       with([](Settings& s) {
         s.receive_clipboard = false;
         // The raw string in the case holds two backslashes, which JSON reads as one; this
         // ordinary literal also stands for one.
         s.save_dir = "C:\\Users\\ana\\Tavo";
         s.listen_port = 5000;
       })},
      {"entry with only favorite", R"({"device_prefs": {"dev": {"favorite": true}}})",
       with([](Settings& s) { s.device_prefs["dev"] = {true, true}; })},
      {"entry with only share_clipboard", R"({"device_prefs": {"dev": {"share_clipboard": false}}})",
       with([](Settings& s) { s.device_prefs["dev"] = {false, false}; })},
      {"entries equal to the defaults are dropped",
       R"({"device_prefs": {"dev": {}, "dev2": {"favorite": false, "share_clipboard": true}}})", base()},
      {"port 0 stays 0", R"({"listen_port": 0})", with([](Settings& s) { s.listen_port = 0; })},
      {"highest port", R"({"listen_port": 65535})", with([](Settings& s) { s.listen_port = 65535; })},
      {"null port", R"({"listen_port": null})", base()},
      {"unknown keys, any value, any depth",
       R"({"theme": {"a": [1, 2.5, -3, null, {"b": "c"}]}, "device_prefs": {"dev": {"favorite": true, "color": [true]}}, "x": 1e99})",
       with([](Settings& s) { s.device_prefs["dev"] = {true, true}; })},
      {"escapes and non-ASCII", R"({"save_dir": "/d/\u00e9t\u00e9 \ud83d\ude00"})",
       with([](Settings& s) { s.save_dir = "/d/été 😀"; })},
      {"surrounding whitespace", " \r\n\t{ \"send_clipboard\" : false } \n",
       with([](Settings& s) { s.send_clipboard = false; })},
  };
  for (const Accepted& c : cases) {
    const std::optional<Settings> got = parse_settings_json(c.json, base());
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.expected) << c.name;
  }
}

// The file's map takes the place of the default one instead of being merged into it, so "old" must
// not survive an empty map.
TEST(SettingsJson, ReplacesDefaultPrefsWithTheFilesMap) {
  Settings defaults = base();
  defaults.device_prefs["old"] = {true, true};
  auto got = parse_settings_json(R"({"device_prefs": {}})", defaults);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->device_prefs.empty());
}

// Duplicate keys are refused even when both values agree, and even inside an unknown value that is
// otherwise ignored. A port must be written as a plain integer: 47637.0 and 1e3 fail although
// their values are whole numbers in range.
TEST(SettingsJson, RefusesTheWholeFileOnAnyFault) {
  const struct {
    const char* name;
    // A std::string with an explicit length can carry a NUL. Built from a bare literal, the NUL
    // case would end after "{}", which is an accepted file.
    std::string json;
  } cases[] = {
      {"duplicate top-level key", R"({"send_clipboard": true, "send_clipboard": true})"},
      {"duplicate key in an entry", R"({"device_prefs": {"d": {"favorite": true, "favorite": true}}})"},
      {"duplicate device id", R"({"device_prefs": {"d": {"favorite": true}, "d": {"favorite": true}}})"},
      {"duplicate key inside an unknown value", R"({"x": {"k": 1, "k": 2}})"},
      {"string for a boolean", R"({"send_clipboard": "false"})"},
      {"number for a boolean", R"({"receive_clipboard": 1})"},
      {"null for a boolean", R"({"send_clipboard": null})"},
      {"null save_dir", R"({"save_dir": null})"},
      {"number save_dir", R"({"save_dir": 5})"},
      {"null device_prefs", R"({"device_prefs": null})"},
      {"array device_prefs", R"({"device_prefs": []})"},
      {"entry not an object", R"({"device_prefs": {"d": true}})"},
      {"entry field of the wrong type", R"({"device_prefs": {"d": {"favorite": "yes"}}})"},
      {"port too large", R"({"listen_port": 65536})"},
      {"negative port", R"({"listen_port": -1})"},
      {"port as float", R"({"listen_port": 47637.0})"},
      {"port in exponent form", R"({"listen_port": 1e3})"},
      {"port as string", R"({"listen_port": "47637"})"},
      {"port as boolean", R"({"listen_port": true})"},
      {"top-level array", "[]"},
      {"top-level string", R"("settings")"},
      {"top-level null", "null"},
      {"empty file", ""},
      {"only whitespace", " \n"},
      {"truncated", R"({"send_clipboard": true,)"},
      {"cut inside a string", R"({"save_dir": "/ho)"},
      {"trailing object", "{} {}"},
      {"trailing garbage", "{}x"},
      {"NUL after the object", std::string("{}\0{\"x\"", 7)},
      {"invalid UTF-8 in a string", "{\"save_dir\": \"/d/\xff\"}"},
      {"invalid UTF-8 in a key", "{\"\xc3\": 1}"},
      {"overlong encoding", "{\"save_dir\": \"\xc0\xaf\"}"},
      {"lone surrogate escape", R"({"save_dir": "\ud800"})"},
      {"comment", "{} // note"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parse_settings_json(c.json, base())) << c.name;
  }
}

TEST(SettingsJson, HostileNestingIsRefusedWithoutRecursing) {
  // The object around the arrays is a level of its own, so depth arrays nest depth + 1 levels.
  // With kMaxFileJsonDepth - 1 arrays the text just reaches the limit, and one more array passes
  // it.
  const auto nested = [](std::size_t depth) {
    return "{\"x\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  // Under an unknown key, nesting within the limit is ignored like any value;
  // deeper nesting fails the file.
  EXPECT_EQ(parse_settings_json(nested(kMaxFileJsonDepth - 1), base()), base());
  EXPECT_FALSE(parse_settings_json(nested(kMaxFileJsonDepth), base()));
  // Deep enough that a parser using a stack frame per level could overflow the stack, which would
  // crash the test rather than fail it.
  const std::size_t depth = 200'000;
  EXPECT_FALSE(parse_settings_json(nested(depth), base()));
  // Without any closing brackets, so the refusal must also work on text that only ever opens
  // levels.
  EXPECT_FALSE(parse_settings_json("{\"x\": " + std::string(depth, '['), base()));
}

}  // namespace
}  // namespace tavo::app
