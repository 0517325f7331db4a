/*
 * Pins the JSON format of protocol messages in both directions: an envelope with v, type, id, ts
 * and body, read by decode_message and written by encode_message. Decoding is tested with tables
 * that pair an input with the exact error text or the resulting message, run through check_decode.
 * Encoding is tested by round trips over one_of_each, by exact bytes and at the frame size limit.
 * The last test feeds deep nesting, cut-off messages and random bytes to the decoder, which has to
 * give an answer each time.
 */
#include "tavo/protocol.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <variant>
#include <vector>

namespace tavo {
namespace {

// Pastes type and body in as they are, without escaping, so a body can be any JSON value,
// including one of the wrong shape. There is no ts, which the decoder accepts.
std::string envelope(std::string_view type, std::string_view body) {
  return R"({"v":1,"type":")" + std::string(type) + R"(","id":"x","body":)" + std::string(body) +
         "}";
}

// What a decode should give: the error text, or the message.
using Outcome = std::variant<std::string, Message>;

// In the tables a bare string literal becomes the expected error text, while an expected success
// is spelled out as Message{...} to select the other alternative.
struct DecodeCase {
  std::string input;
  Outcome expect;
};

// Runs one table row. A failed ASSERT leaves just this function, so the remaining rows are still
// checked, and the trace shows which input failed.
void check_decode(const DecodeCase& c) {
  SCOPED_TRACE(c.input);
  auto got = decode_message(c.input);
  if (const auto* text = std::get_if<std::string>(&c.expect)) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), *text);
  } else {
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->message, std::get<Message>(c.expect));
  }
}

// The rows follow the order of the checks: JSON syntax, object, v, supported version, type, id and
// then body. The order decides which error is reported when several things are wrong: {"v":2}
// lacks type and id as well, but gives the version error.
TEST(ProtocolDecode, EnvelopeChecksInOrder) {
  const std::string not_json = "malformed message: not JSON";
  const std::string missing_v = "malformed message: missing v";
  // v has to be a non-negative integer as written. 1.0 and 1e0 equal one but count as missing, and
  // so does -1. Integers other than 1 are reported with their value, up to 18446744073709551615,
  // the largest unsigned 64-bit number, so v must not be narrowed before it is compared.
  const std::vector<DecodeCase> cases = {
      {"", not_json},
      {"{", not_json},
      {R"({"v":1,"type":"unpair","id":"x"} {})", not_json},  // trailing value
      {"{\"v\":1,\"type\":\"unpair\",\"id\":\"\xff\"}", not_json},
      {"{\"v\":1,\"type\":\"unpair\",\"id\":\"\xc3\"}", not_json},  // truncated sequence
      {R"({"v":1,"type":"unpair","id":"\ud800"})", not_json},       // lone surrogate
      {"[1]", "malformed message: not an object"},
      {"null", "malformed message: not an object"},
      // Checked before type and id.
      {"{}", missing_v},
      {R"({"v":1.0,"type":"unpair","id":"x"})", missing_v},
      {R"({"v":1e0,"type":"unpair","id":"x"})", missing_v},
      {R"({"v":-1,"type":"unpair","id":"x"})", missing_v},
      {R"({"v":"1","type":"unpair","id":"x"})", missing_v},
      {R"({"v":null,"type":"unpair","id":"x"})", missing_v},
      {R"({"v":true})", missing_v},
      {R"({"v":2})", "unsupported protocol version 2"},
      {R"({"v":0,"type":"unpair","id":"x"})", "unsupported protocol version 0"},
      {R"({"v":18446744073709551615})", "unsupported protocol version 18446744073709551615"},
      {R"({"v":1,"id":"x"})", "malformed message: missing type"},
      {R"({"v":1,"type":7,"id":"x"})", "malformed message: missing type"},
      {R"({"v":1,"type":"unpair"})", "malformed message: missing id"},
      {R"({"v":1,"type":"unpair","id":null})", "malformed message: missing id"},
      // No ts and no body.
      {R"({"v":1,"type":"unpair","id":"x"})", Message{Unpair{}}},
      {R"({"v":1,"type":"later_kind","id":"x"})", Message{Unrecognised{"later_kind"}}},
      {R"({"v":1,"type":"hello","id":"x"})", "malformed message: bad hello body"},
      // The body of unpair and of unknown kinds is never examined.
      {envelope("unpair", R"("junk")"), Message{Unpair{}}},
      {envelope("Hello", "42"), Message{Unrecognised{"Hello"}}},
      {envelope("", "null"), Message{Unrecognised{""}}},
      // Duplicate keys count once, with the last value.
      {R"({"v":2,"v":1,"type":"ping","type":"pong","id":"x","body":{"seq":1,"seq":5}})",
       Message{Pong{{5}}}},
  };
  for (const auto& c : cases) check_decode(c);
}

TEST(ProtocolDecode, EnvelopeIdAndTs) {
  struct TsCase {
    std::string ts;
    std::int64_t expect;
  };
  // ts is treated more leniently than the other envelope fields: a missing, mistyped or
  // out-of-range value becomes 0 and the message is still accepted. 9223372036854775808 is one
  // more than a signed 64-bit integer can hold, and 1e3 is not read as 1000.
  for (const TsCase& c : std::vector<TsCase>{{R"(,"ts":1712345678901)", 1712345678901},
                                             {R"(,"ts":-5)", -5},
                                             {"", 0},
                                             {R"(,"ts":"12")", 0},
                                             {R"(,"ts":12.5)", 0},
                                             {R"(,"ts":1e3)", 0},
                                             {R"(,"ts":9223372036854775808)", 0},
                                             {R"(,"ts":null)", 0}}) {
    auto got = decode_message(R"({"v":1,"type":"unpair","id":"abc")" + c.ts + "}");
    ASSERT_TRUE(got.has_value()) << c.ts;
    EXPECT_EQ(got->ts, c.expect) << c.ts;
    EXPECT_EQ(got->id, "abc");
  }
}

// Bodies may be objects or arrays that list the fields in order. In an array, trailing fields with
// a default or an optional value may be left out, so [2] is a complete pair_code, but a surplus
// element is refused, as in [7,8] for ping. An object is more tolerant and ignores keys it does
// not know. One wrong field refuses the whole message, and the error names the kind but not the
// field.
TEST(ProtocolDecode, BodyRecords) {
  // The last two values, protocol {1, 1} and no capabilities, are what a hello gets when it leaves
  // those fields out.
  const Hello defaults{"dev", "PC", "windows", "1.0.1", {1, 1}, {}};
  Hello full = defaults;
  full.protocol = {1, 3};
  full.capabilities = {"clipboard.text", "file.receive"};

  // Null is accepted for optional fields, such as message in file_complete or have in data_open,
  // and means absent. It is refused for fields that have a default, such as protocol and
  // capabilities in hello. The number rows sit on the edges of each type: step takes 0 to 255, a
  // file index and the entries of done take up to 4294967295, and seq takes the full signed 64-bit
  // range.
  const std::vector<DecodeCase> cases = {
      // Hello: defaults when absent, null refused, later keys ignored.
      {envelope("hello",
                R"({"deviceId":"dev","name":"PC","platform":"windows","appVersion":"1.0.1"})"),
       Message{defaults}},
      {envelope("hello",
                R"({"deviceId":"dev","name":"PC","platform":"windows",)"
                R"("appVersion":"1.0.1","protocol":{"min":1,"max":3},)"
                R"("capabilities":["clipboard.text","file.receive"],"newField":{"a":[1]}})"),
       Message{full}},
      {envelope("hello", R"({"deviceId":"dev","name":"PC","platform":"windows",)"
                         R"("appVersion":"1.0.1","protocol":null})"),
       "malformed message: bad hello body"},
      {envelope("hello", R"({"deviceId":"dev","name":"PC","platform":"windows",)"
                         R"("appVersion":"1.0.1","capabilities":null})"),
       "malformed message: bad hello body"},
      {envelope("hello", R"({"deviceId":"dev","name":"PC","platform":"windows",)"
                         R"("appVersion":"1.0.1","capabilities":[1]})"),
       "malformed message: bad hello body"},
      {envelope("hello", R"({"deviceId":"dev","name":null,"platform":"windows","appVersion":"1"})"),
       "malformed message: bad hello body"},
      {envelope("hello", "null"), "malformed message: bad hello body"},

      // FileComplete: ok required and boolean, message optional.
      {envelope("file_complete", R"({"transferId":"t"})"),
       "malformed message: bad file_complete body"},
      {envelope("file_complete", R"({"transferId":"t","ok":1})"),
       "malformed message: bad file_complete body"},
      {envelope("file_complete", R"({"transferId":"t","ok":true})"),
       Message{FileComplete{"t", true, std::nullopt}}},
      {envelope("file_complete", R"({"transferId":"t","ok":false,"message":null})"),
       Message{FileComplete{"t", false, std::nullopt}}},
      {envelope("file_complete", R"({"transferId":"t","ok":false,"message":"disk full"})"),
       Message{FileComplete{"t", false, "disk full"}}},

      // Integer widths; a fraction or exponent is not an integer.
      {envelope("pair_code", R"({"step":255})"), Message{PairCode{255, {}, {}}}},
      {envelope("pair_code", R"({"step":256})"), "malformed message: bad pair_code body"},
      {envelope("pair_code", R"({"step":-1})"), "malformed message: bad pair_code body"},
      {envelope("pair_code", R"({"step":1.0})"), "malformed message: bad pair_code body"},
      {envelope("pair_code", R"({"step":1,"x":5})"), "malformed message: bad pair_code body"},
      {envelope("ping", R"({"seq":-9223372036854775808})"), Message{Ping{{INT64_MIN}}}},
      {envelope("ping", R"({"seq":9223372036854775807})"), Message{Ping{{INT64_MAX}}}},
      {envelope("ping", R"({"seq":9223372036854775808})"), "malformed message: bad ping body"},
      {envelope("ping", R"({"seq":1e3})"), "malformed message: bad ping body"},
      {envelope("ping", R"({"seq":"1"})"), "malformed message: bad ping body"},
      {envelope("file_offer",
                R"({"transferId":"t","token":"k","files":[{"index":-1,"name":"a","mime":"b",)"
                R"("size":1}]})"),
       "malformed message: bad file_offer body"},
      {envelope("file_offer",
                R"({"transferId":"t","token":"k","files":[{"index":4294967296,"name":"a",)"
                R"("mime":"b","size":1}]})"),
       "malformed message: bad file_offer body"},
      {envelope("data_ready", R"({"transferId":"t","have":[0,-1],"done":[4294967295]})"),
       Message{DataReady{"t", {0, -1}, {4294967295u}}}},
      {envelope("data_ready", R"({"transferId":"t","have":[],"done":[4294967296]})"),
       "malformed message: bad data_ready body"},
      {envelope("data_ready", R"({"transferId":"t","have":[0.5],"done":[]})"),
       "malformed message: bad data_ready body"},
      {envelope("data_ready", R"({"transferId":"t","have":[]})"),
       "malformed message: bad data_ready body"},
      {envelope("data_open", R"({"transferId":"t","token":"k","have":null})"),
       Message{DataOpen{"t", "k", std::nullopt, std::nullopt}}},
      {envelope("data_open", R"({"transferId":"t","token":"k","done":[null]})"),
       "malformed message: bad data_open body"},

      // "ref" must be a string if given, but is not kept.
      {envelope("error", R"({"code":"malformed","message":"m","ref":"r"})"),
       Message{ErrorBody{"malformed", "m", std::nullopt}}},
      {envelope("error", R"({"code":"malformed","message":"m","ref":3})"),
       "malformed message: bad error body"},

      // Positional (array) bodies, nested records included.
      {envelope("ping", "[7]"), Message{Ping{{7}}}},
      {envelope("ping", "[7,8]"), "malformed message: bad ping body"},
      {envelope("ping", "[]"), "malformed message: bad ping body"},
      {envelope("pair_code", "[2]"), Message{PairCode{2, {}, {}}}},
      {envelope("pair_code", R"([2,null,"m"])"), Message{PairCode{2, std::nullopt, "m"}}},
      {envelope("hello", R"(["dev","PC","windows","1.0.1"])"), Message{defaults}},
      {envelope("hello",
                R"(["dev","PC","windows","1.0.1",[1,3],["clipboard.text","file.receive"]])"),
       Message{full}},
      {envelope("hello", R"(["dev","PC","windows","1.0.1",null])"),
       "malformed message: bad hello body"},
      {envelope("file_offer", R"(["t","k",[[0,"a.txt","text/plain",5],{"index":1,"name":"b",)"
                              R"("mime":"m","size":0}],"resume"])"),
       Message{FileOffer{"t", "k", {{0, "a.txt", "text/plain", 5}, {1, "b", "m", 0}}, "resume"}}},
      {envelope("file_offer", R"(["t","k",[[0,"a.txt","text/plain",5,9]]])"),
       "malformed message: bad file_offer body"},
      {envelope("file_complete", R"(["t",true])"), Message{FileComplete{"t", true, std::nullopt}}},
  };
  for (const auto& c : cases) check_decode(c);
}

// One message of every kind, in kind order.
std::vector<Message> one_of_each() {
  // The position of each entry must equal the value of its MessageKind, because EveryKind compares
  // the two, and the hostile input test picks the file offer by its index, 10. A new kind
  // therefore goes in at its own position here and in the list of type strings. Several values are
  // chosen to be awkward: quotes, a slash, a backslash and control characters in the clipboard
  // text, INT64_MAX as a size and 4294967295 as an index.
  return {
      Hello{"ab12",
            "Desk",
            "windows",
            "1.0.1",
            {1, 1},
            {"clipboard.text", "clipboard.image", "file.receive"}},
      PairRequest{"nonce", "proof"},
      PairCode{1, "x-coord", std::nullopt},
      PairAccept{"cd34", "Phone"},
      PairReject{"bad_proof"},
      Ping{{42}},
      Pong{{-42}},
      Unpair{},
      ErrorBody{"malformed", "malformed message: not JSON", std::nullopt},
      ClipboardBody{"e1", "cd34", 9, "text/plain", "utf8", "h\u00e9llo \"/\\\n\t\x01", "00ff"},
      FileOffer{"t1", "tok", {{0, "a.txt", "text/plain", 5}, {1, "b.bin", "", INT64_MAX}}, "share"},
      FileAccept{{"t1"}},
      FileReject{"t1", "declined"},
      FileComplete{"t1", false, "hash mismatch"},
      Cancel{{"t1"}},
      DataOpen{"t1", "tok", std::vector<std::int64_t>{0, 1024}, std::vector<std::uint32_t>{0}},
      DataReady{"t1", {}, {0, 4294967295u}},
  };
}

TEST(ProtocolRoundTrip, EveryKind) {
  const std::vector<std::string_view> types = {
      "hello",       "pair_request",  "pair_code", "pair_accept", "pair_reject", "ping",
      "pong",        "unpair",        "error",     "clipboard",   "file_offer",  "file_accept",
      "file_reject", "file_complete", "cancel",    "data_open",   "data_ready"};
  const auto messages = one_of_each();
  // Both lists are indexed together below, so a difference in length has to end the test here.
  ASSERT_EQ(messages.size(), types.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(types[i]);
    EXPECT_EQ(static_cast<std::size_t>(kind_of(messages[i])), i);
    EXPECT_EQ(type_string(static_cast<MessageKind>(i)), types[i]);
    EXPECT_EQ(type_string(messages[i]), types[i]);

    auto encoded = encode_message(messages[i]);
    ASSERT_TRUE(encoded.has_value()) << encoded.error().text();
    // The samples contain absent optional fields and no text with this word, so finding it would
    // mean that an absent field was written as null instead of being left out.
    EXPECT_EQ(encoded->find("null"), std::string::npos) << *encoded;
    auto decoded = decode_message(*encoded);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
    // Full equality also relies on the sample error having no ref, since ref is lost on the way.
    EXPECT_EQ(decoded->message, messages[i]);
    EXPECT_EQ(decoded->id.size(), 36u);
    // The bound asks for milliseconds; a clock counting seconds would give a number about a
    // thousand times smaller.
    EXPECT_GT(decoded->ts, 1'600'000'000'000);
  }
  // The kind alone has no type string for unknown messages. The message itself does, because it
  // keeps the name it was decoded with.
  EXPECT_EQ(type_string(MessageKind::Unrecognised), "");
  EXPECT_EQ(type_string(Message{Unrecognised{"later"}}), "later");

  // A fresh id each time.
  auto a = decode_message(*encode_message(Ping{{1}}));
  auto b = decode_message(*encode_message(Ping{{1}}));
  EXPECT_NE(a->id, b->id);
}

// Replaces the id and ts values, which differ on every call, by fixed ones.
std::string with_fixed_id_and_ts(std::string encoded) {
  const std::string id_key = R"("id":")";
  // Finds the first match, and body is written before id because keys are sorted. This works as
  // long as the body has no key called id; transferId does not match because of the opening quote
  // in the pattern.
  auto id = encoded.find(id_key);
  // ASSERT cannot be used in a function that returns a value, so a missing key is recorded here
  // and the text is returned unchanged.
  EXPECT_NE(id, std::string::npos);
  if (id == std::string::npos) return encoded;
  // 36 is the fixed length of the id, so the closing quote stays in place. If that length changes,
  // this number has to change with it.
  encoded.replace(id + id_key.size(), 36, "ID");
  const std::string ts_key = R"("ts":)";
  auto ts = encoded.find(ts_key);
  EXPECT_NE(ts, std::string::npos);
  if (ts == std::string::npos) return encoded;
  // The number ends at the next comma, which exists because type and v sort after ts.
  auto end = encoded.find(',', ts);
  encoded.replace(ts + ts_key.size(), end - ts - ts_key.size(), "0");
  return encoded;
}

TEST(ProtocolEncode, ExactBytes) {
  // Keys sorted at every level, no whitespace, none fields left out, only the
  // escapes JSON requires ('/' and non-ASCII as they are).
  FileOffer offer{"t/1", "k", {{0, "r\u00e9sum\u00e9 \"v2\"\n.pdf", "application/pdf", 10}}, {}};
  auto encoded = encode_message(offer);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(with_fixed_id_and_ts(*encoded),
            "{\"body\":{\"files\":[{\"index\":0,\"mime\":\"application/pdf\",\"name\":"
            "\"r\u00e9sum\u00e9 \\\"v2\\\"\\n.pdf\",\"size\":10}],\"token\":\"k\","
            "\"transferId\":\"t/1\"},\"id\":\"ID\",\"ts\":0,\"type\":\"file_offer\",\"v\":1}");

  EXPECT_EQ(with_fixed_id_and_ts(*encode_message(Unpair{})),
            R"({"body":{},"id":"ID","ts":0,"type":"unpair","v":1})");
  // ref is never written.
  EXPECT_EQ(with_fixed_id_and_ts(*encode_message(ErrorBody{"c", "m", "r"})),
            R"({"body":{"code":"c","message":"m"},"id":"ID","ts":0,"type":"error","v":1})");
}

TEST(ProtocolEncode, Failures) {
  // An unknown message holds its type name but not the body it came with, so there is nothing
  // complete to write.
  auto unknown = encode_message(Unrecognised{"later"});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().text(), "malformed message: cannot encode an unknown message");

  // Text that is not UTF-8 cannot be written as JSON; it is refused, not altered.
  for (std::string bad : {"\xff", "ok\xc3", "\xed\xa0\x80"}) {
    // The three inputs break UTF-8 in different ways: a byte that cannot occur in it, a two-byte
    // sequence cut after its first byte, and a surrogate encoded as three bytes.
    auto got = encode_message(PairReject{bad});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), "malformed message: invalid UTF-8 in a text field");
  }
}

TEST(ProtocolEncode, FrameSizeBoundary) {
  ClipboardBody clip{"e", "o", 1, "text/plain", "utf8", "", "h"};
  // The envelope's size without content; the id and a 13-digit ts have a
  // fixed width.
  const std::size_t base = encode_message(clip)->size();

  // The letter a needs no escaping, so each one adds exactly one byte and the frame ends at
  // MAX_FRAME_LEN. A character that has to be escaped would take more room and miss the boundary.
  clip.content.assign(MAX_FRAME_LEN - base, 'a');
  auto fits = encode_message(clip);
  ASSERT_TRUE(fits.has_value()) << fits.error().text();
  EXPECT_EQ(fits->size(), MAX_FRAME_LEN);
  auto back = decode_message(*fits);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->message, Message{clip});

  // The limit itself is still allowed; one more byte is refused, and the error gives the size the
  // frame would have had, 1048576 + 1.
  clip.content.push_back('a');
  auto too_big = encode_message(clip);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().kind, ProtocolError::Kind::FrameTooLarge);
  EXPECT_EQ(too_big.error().text(), "frame too large: 1048577 bytes");
}

// The error text of a decode, or "decoded" when it succeeds.
std::string decode_error(std::string_view payload) {
  auto got = decode_message(payload);
  return got ? "decoded" : got.error().text();
}

TEST(ProtocolDecode, HostileInputIsRefusedCleanly) {
  const std::string not_json = "malformed message: not JSON";
  // 1 MiB of openers, and a complete document nested 512 Ki deep.
  EXPECT_EQ(decode_error(std::string(MAX_FRAME_LEN, '[')), not_json);
  // This document is balanced, so its depth and not a missing bracket must be what refuses it. It
  // also fills the frame exactly, which keeps the size within the limit.
  EXPECT_EQ(decode_error(std::string(MAX_FRAME_LEN / 2, '[') + std::string(MAX_FRAME_LEN / 2, ']')),
            not_json);
  // Nested objects are tested apart from arrays. Each level takes five bytes to open and one to
  // close, so the text is 600,001 bytes long, below the frame limit, and again depth is the only
  // reason to refuse it.
  std::string objects;
  for (int i = 0; i < 100'000; ++i) objects += R"({"a":)";
  objects += "1" + std::string(100'000, '}');
  EXPECT_EQ(decode_error(objects), not_json);

  // The nesting limit is 64 levels, counting the envelope itself.
  auto nested_body = [](int levels) {
    // The unknown type keeps the body from being examined, so the result depends on the JSON
    // parser's nesting limit alone.
    return envelope("later", std::string(levels, '[') + std::string(levels, ']'));
  };
  // 63 arrays and the envelope make 64 levels, which is accepted; one array more makes 65 and is
  // refused as not being JSON.
  EXPECT_EQ(decode_error(nested_body(63)), "decoded");
  EXPECT_EQ(decode_error(nested_body(64)), not_json);

  // Every proper prefix of a valid message is incomplete JSON.
  const std::string whole = *encode_message(one_of_each()[10]);
  // The last byte is the brace that closes the envelope, so stopping anywhere before it leaves the
  // object open. The loop ends before the full length, which would decode.
  for (std::size_t n = 0; n < whole.size(); ++n) {
    EXPECT_EQ(decode_error(std::string_view(whole).substr(0, n)), not_json) << n;
  }

  // Random bytes and random single-byte corruptions: an answer, never a crash.
  std::mt19937 rng(7);
  // The fixed seed above lets a failing run be repeated. The distribution works on int because the
  // standard does not define it for char types; the values are cast when they are stored.
  std::uniform_int_distribution<int> byte(0, 255);
  for (int i = 0; i < 2000; ++i) {
    // The lengths run from 0 to 63 over and over, so very short inputs come up often.
    std::string noise(static_cast<std::size_t>(i % 64), '\0');
    for (char& ch : noise) ch = static_cast<char>(byte(rng));
    (void)decode_message(noise);
    std::string corrupt = whole;
    // The new byte may equal the old one or still leave a valid message, so no particular result
    // can be expected and the return value is dropped.
    corrupt[rng() % corrupt.size()] = static_cast<char>(byte(rng));
    (void)decode_message(corrupt);
  }
}

}  // namespace
}  // namespace tavo
