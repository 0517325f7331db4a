/*
 * Tests ClipboardSync from both ends: build_text and build_image turn local content into a
 * ClipboardBody, and accept turns a received body into an item or refuses it. The two share state
 * inside one object, so many tests depend on the order of their calls: the last content stops
 * repeats and echoes, while the highest seq per origin and the recent event ids stop replays. The
 * helpers make bodies that are valid by default, and a test then spoils one field to show what
 * that field decides. The last test runs both directions from several threads at once.
 */
#include "tavo/clipboard.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tavo {
namespace {

constexpr std::string_view kOwnId = "own-device";
constexpr std::string_view kPeerId = "peer-device";

std::string digest_of(std::span<const std::uint8_t> data) { return to_hex(sha256(data)); }
std::string digest_of(std::string_view text) { return digest_of(as_bytes(text)); }

// A body that accept should take from a peer. The event id is new on each call and the digest
// matches the content, so two calls with equal arguments still differ in id.
ClipboardBody text_body(std::string_view text, std::int64_t seq = 1,
                        std::string_view origin = kPeerId) {
  ClipboardBody b;
  b.event_id = new_uuid_v4();
  b.origin = std::string(origin);
  b.seq = seq;
  b.mime = "text/plain";
  b.encoding = "utf8";
  b.content = std::string(text);
  b.sha256 = digest_of(text);
  return b;
}

ClipboardBody image_body(const Bytes& bytes, std::string_view mime = "image/png",
                         std::int64_t seq = 1, std::string_view origin = kPeerId) {
  ClipboardBody b;
  b.event_id = new_uuid_v4();
  b.origin = std::string(origin);
  b.seq = seq;
  b.mime = std::string(mime);
  b.encoding = "base64";
  b.content = base64_encode(bytes);
  // The digest covers the raw bytes, not their Base64 form in content.
  b.sha256 = digest_of(bytes);
  return b;
}

Bytes pattern_bytes(std::size_t n) {
  Bytes out(n);
  // The cast keeps the low 8 bits: 7, 38, 69 and so on. As 31 is odd, 256 bytes in a row are all
  // different before the pattern repeats, so shifted or lost bytes show up in a comparison.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return out;
}

// Accepts the lowercase 8-4-4-4-12 form only. Index 14 holds the version digit and index 19 the
// variant, whose two top bits are 10, hence 8, 9, a or b.
bool is_uuid_v4(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(s[i])) ||
               std::isupper(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

TEST(ClipboardBuild, TextBodyFieldsAndSequenceStartAtStartMs) {
  ClipboardSync sync(std::string(kOwnId), 1'700'000'000'123);
  const auto first = sync.build_text("abc");
  ASSERT_TRUE(first);
  EXPECT_TRUE(is_uuid_v4(first->event_id)) << first->event_id;
  EXPECT_EQ(first->origin, kOwnId);
  // The first body carries start_ms itself and the next one a number higher.
  EXPECT_EQ(first->seq, 1'700'000'000'123);
  EXPECT_EQ(first->mime, "text/plain");
  EXPECT_EQ(first->encoding, "utf8");
  EXPECT_EQ(first->content, "abc");
  EXPECT_EQ(first->sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  const auto second = sync.build_text("abd");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->seq, 1'700'000'000'124);
  EXPECT_NE(second->event_id, first->event_id);
}

TEST(ClipboardBuild, SequenceFromClockAtZeroAndWrapsWithoutOverflow) {
  // Zero is the lower edge: start_ms - 1 wraps in unsigned arithmetic, and adding 1 must bring it
  // back to 0.
  ClipboardSync at_zero(std::string(kOwnId), 0);
  EXPECT_EQ(at_zero.build_text("a")->seq, 0);

  // start_ms - 1 is the largest signed value, so the first item wraps.
  ClipboardSync at_top(std::string(kOwnId), std::uint64_t{1} << 63);
  EXPECT_EQ(at_top.build_text("a")->seq, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(at_top.build_text("b")->seq, std::numeric_limits<std::int64_t>::min() + 1);
}

TEST(ClipboardBuild, ImageBody) {
  ClipboardSync sync(std::string(kOwnId), 5);
  // Six bytes make exactly eight Base64 characters, so this case has no padding.
  const Bytes png = {0x89, 'P', 'N', 'G', 0x0d, 0x0a};
  const auto body = sync.build_image(png, "image/png");
  ASSERT_TRUE(body);
  EXPECT_EQ(body->seq, 5);
  EXPECT_EQ(body->mime, "image/png");
  EXPECT_EQ(body->encoding, "base64");
  EXPECT_EQ(body->content, "iVBORw0K");
  EXPECT_EQ(body->sha256, digest_of(png));

  const auto jpeg = sync.build_image(Bytes{0xff, 0xd8, 0xff}, "image/jpeg");
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(jpeg->mime, "image/jpeg");
  EXPECT_EQ(jpeg->content, "/9j/");
}

// Building refuses empty text, text over the byte limit and anything that is not well-formed
// UTF-8; a NUL byte is ordinary content.
TEST(ClipboardBuild, TextLimits) {
  struct Case {
    const char* what;
    std::string text;
    bool builds;
  };
  const Case cases[] = {
      {"empty", "", false},
      {"at the limit", std::string(MAX_CLIPBOARD_TEXT, 'x'), true},
      {"one byte over", std::string(MAX_CLIPBOARD_TEXT + 1, 'x'), false},
      {"multibyte", "\xe2\x82\xac \xf0\x9f\x98\x80", true},
      {"nul inside", std::string("a\0b", 3), true},
      {"lone continuation byte", "a\x80", false},
      {"0xff", "\xff", false},
      {"overlong slash", "\xc0\xaf", false},
      {"overlong three-byte", "\xe0\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"truncated sequence", "ok\xe2\x82", false},
  };
  for (const auto& c : cases) {
    // A new object for each case, so that neither repeat suppression nor an earlier refusal can
    // affect the result.
    ClipboardSync sync(std::string(kOwnId), 1);
    EXPECT_EQ(sync.build_text(c.text).has_value(), c.builds) << c.what;
  }
}

// The MIME type must match exactly: the uppercase form and the one with a parameter are refused
// although the size is fine.
TEST(ClipboardBuild, ImageLimitsAndTypes) {
  struct Case {
    const char* what;
    std::size_t size;
    std::string mime;
    bool builds;
  };
  const Case cases[] = {
      {"empty", 0, "image/png", false},
      {"at the limit", MAX_CLIPBOARD_IMAGE, "image/jpeg", true},
      {"one byte over", MAX_CLIPBOARD_IMAGE + 1, "image/png", false},
      {"gif", 10, "image/gif", false},
      {"text type", 10, "text/plain", false},
      {"uppercase type", 10, "image/PNG", false},
      {"type with parameter", 10, "image/png; q=1", false},
  };
  for (const auto& c : cases) {
    ClipboardSync sync(std::string(kOwnId), 1);
    const Bytes bytes = pattern_bytes(c.size);
    const auto body = sync.build_image(bytes, c.mime);
    // Fatal on a mismatch; in the cases that build, decoding must give back the same bytes.
    ASSERT_EQ(body.has_value(), c.builds) << c.what;
    if (body) {
      EXPECT_EQ(base64_decode(body->content), bytes) << c.what;
    }
  }
}

TEST(ClipboardBuild, SameContentTwiceInARowIsSentOnce) {
  ClipboardSync sync(std::string(kOwnId), 100);
  EXPECT_TRUE(sync.build_text("one"));
  EXPECT_FALSE(sync.build_text("one"));
  EXPECT_EQ(sync.build_text("two")->seq, 101);  // the suppressed build used no number
  // Only the content just before counts, so "one" can be sent again once "two" has come between.
  EXPECT_EQ(sync.build_text("one")->seq, 102);

  const Bytes img = pattern_bytes(40);
  EXPECT_TRUE(sync.build_image(img, "image/png"));
  EXPECT_FALSE(sync.build_image(img, "image/png"));
  EXPECT_FALSE(sync.build_image(img, "image/jpeg"));  // same bytes, same digest
}

TEST(ClipboardBuild, ReceivedContentIsNotEchoed) {
  ClipboardSync sync(std::string(kOwnId), 1);
  // accept records the digest of what it took, and the next build compares against it. Without
  // that, a device that puts received text on its clipboard would send it straight back.
  ASSERT_TRUE(sync.accept(text_body("from the phone")));
  EXPECT_FALSE(sync.build_text("from the phone"));
  EXPECT_TRUE(sync.build_text("typed here"));

  const Bytes img = pattern_bytes(64);
  // The seq must be 2 here, because the text above already used 1 for the same origin.
  ASSERT_TRUE(sync.accept(image_body(img, "image/jpeg", 2)));
  EXPECT_FALSE(sync.build_image(img, "image/jpeg"));
}

TEST(ClipboardAccept, TextAndImagesBecomeItems) {
  ClipboardSync sync(std::string(kOwnId), 1);
  EXPECT_EQ(sync.accept(text_body("hello", 1)), ClipboardItem(ClipboardText{"hello"}));

  const Bytes img = pattern_bytes(1000);
  // The item holds the decoded bytes and the MIME type. The same image is accepted twice under
  // rising seqs, so repeated content alone is no reason to refuse a body.
  EXPECT_EQ(sync.accept(image_body(img, "image/png", 2)),
            ClipboardItem(ClipboardImage{img, "image/png"}));
  EXPECT_EQ(sync.accept(image_body(img, "image/jpeg", 3)),
            ClipboardItem(ClipboardImage{img, "image/jpeg"}));
}

// Runs a real exchange, with bodies built by one object and accepted by the other, so both sides
// must agree on the digest, encoding and numbering.
TEST(ClipboardAccept, BetweenTwoDevices) {
  ClipboardSync pc(std::string(kOwnId), 10);
  ClipboardSync phone(std::string(kPeerId), 20);

  const auto body = phone.build_text("shared");
  ASSERT_TRUE(body);
  EXPECT_EQ(pc.accept(*body), ClipboardItem(ClipboardText{"shared"}));
  EXPECT_FALSE(pc.accept(*body));  // the same item again through a relay
  // Receiving "shared" also marks it as the last content on the PC, which stops the echo.
  EXPECT_FALSE(pc.build_text("shared"));

  const auto reply = pc.build_text("answer");
  ASSERT_TRUE(reply);
  EXPECT_EQ(phone.accept(*reply), ClipboardItem(ClipboardText{"answer"}));
  EXPECT_FALSE(pc.accept(*reply));  // our own item relayed back
}

TEST(ClipboardAccept, EdgeSizes) {
  ClipboardSync sync(std::string(kOwnId), 1);
  // Empty text is accepted here although build_text refuses to make it.
  EXPECT_EQ(sync.accept(text_body("", 1)), ClipboardItem(ClipboardText{""}));
  EXPECT_TRUE(sync.accept(text_body(std::string(MAX_CLIPBOARD_TEXT, 'y'), 2)));
  EXPECT_FALSE(sync.accept(text_body(std::string(MAX_CLIPBOARD_TEXT + 1, 'z'), 3)));
  EXPECT_TRUE(sync.accept(image_body(pattern_bytes(MAX_CLIPBOARD_IMAGE), "image/png", 4)));
  // Fits the Base64 limit but decodes to one byte too many.
  EXPECT_FALSE(sync.accept(image_body(pattern_bytes(MAX_CLIPBOARD_IMAGE + 1), "image/png", 5)));
}

// Each body has something accept must refuse. Where the content is replaced, the digest is often
// recomputed to match, so that the encoding and not the digest is what is wrong.
TEST(ClipboardAccept, RefusedBodies) {
  struct Case {
    const char* what;
    ClipboardBody body;
  };
  // Takes the body by value and changes that copy, so good_text and good_image stay valid for the
  // later cases.
  auto with = [](ClipboardBody b, auto change) {
    change(b);
    return b;
  };
  const Bytes img = pattern_bytes(12);
  const ClipboardBody good_text = text_body("text");
  const ClipboardBody good_image = image_body(img);

  const Case cases[] = {
      {"own origin", text_body("text", 1, kOwnId)},
      {"uppercase digest", with(good_text, [](auto& b) {
         // Still the same digest value, but the hex must be lowercase.
         std::transform(b.sha256.begin(), b.sha256.end(), b.sha256.begin(),
                        [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
       })},
      {"wrong digest", with(good_text, [](auto& b) { b.sha256 = digest_of("other"); })},
      {"digest with space", with(good_text, [](auto& b) { b.sha256 += " "; })},
      {"empty digest", with(good_text, [](auto& b) { b.sha256.clear(); })},
      {"seq below any", text_body("text", -1)},
      {"invalid UTF-8 with its digest", text_body("\xc3\x28")},
      {"gif", image_body(img, "image/gif")},
      {"text as base64", with(good_image, [](auto& b) { b.mime = "text/plain"; })},
      {"image as utf8", with(good_image, [](auto& b) { b.encoding = "utf8"; })},
      {"uppercase mime", with(good_text, [](auto& b) { b.mime = "Text/Plain"; })},
      {"unknown encoding", with(good_text, [](auto& b) { b.encoding = "utf-8"; })},
      {"base64 without padding", with(good_image, [](auto& b) {
         // One byte encodes as "AQ=="; cutting it to two characters leaves "AQ" with the right
         // digest and only the padding missing.
         b.content = base64_encode(Bytes{1});
         b.content.resize(2);
         b.sha256 = digest_of(Bytes{1});
       })},
      {"base64 unused bits set", with(good_image, [](auto& b) {
         // R is 17, binary 010001. The byte uses its top two bits and the last four, 0001, should
         // be zero; Q, 16, leaves them zero.
         b.content = "AR==";  // canonical form of {0x01} is "AQ=="
         b.sha256 = digest_of(Bytes{1});
       })},
      {"url-safe alphabet", with(good_image, [](auto& b) {
         // In the URL-safe alphabet - is 62 and _ is 63, so this would decode to fb ff bf, just as
         // "+/+/" does in the standard one.
         b.content = "-_-_";
         b.sha256 = digest_of(Bytes{0xfb, 0xff, 0xbf});
       })},
      {"base64 with newline", with(good_image, [](auto& b) { b.content += "\n"; })},
      {"padding inside", with(good_image, [](auto& b) {
         // Each "QQ==" alone is the letter A; padding may only stand at the very end.
         b.content = "QQ==QQ==";
         b.sha256 = digest_of(Bytes{'A', 'A'});
       })},
      {"base64 over the limit", with(good_image, [](auto& b) {
         b.content = std::string(MAX_CLIPBOARD_IMAGE_B64 + 1, 'A');
       })},
  };
  for (const auto& c : cases) {
    ClipboardSync sync(std::string(kOwnId), 1);
    EXPECT_FALSE(sync.accept(c.body)) << c.what;
    // Nothing was recorded: the valid forms are still accepted.
    EXPECT_TRUE(sync.accept(text_body("text"))) << c.what;
  }
}

TEST(ClipboardAccept, SequenceIsPerOriginAndStrictlyIncreasing) {
  ClipboardSync sync(std::string(kOwnId), 1);
  EXPECT_TRUE(sync.accept(text_body("a", 10)));
  EXPECT_FALSE(sync.accept(text_body("b", 9)));
  // An equal seq is refused as well; it must be higher than the last one accepted, which is still
  // 10.
  EXPECT_FALSE(sync.accept(text_body("c", 10)));
  EXPECT_TRUE(sync.accept(text_body("d", 11)));
  // Zero passes although the other origin is already at 11, since each origin has its own count.
  EXPECT_TRUE(sync.accept(text_body("e", 0, "new-origin")));
  // A new origin starts from -1, so any negative seq is refused.
  EXPECT_FALSE(sync.accept(text_body("f", -1, "other-origin")));
  EXPECT_FALSE(sync.accept(text_body("g", std::numeric_limits<std::int64_t>::min(), "third")));
}

TEST(ClipboardAccept, RecentEventIdsKeepTheLast256) {
  ClipboardSync sync(std::string(kOwnId), 1);
  std::vector<ClipboardBody> bodies;
  // The bound is inclusive, so one body more than the memory holds is accepted and the first id
  // falls out.
  for (std::size_t i = 0; i <= RECENT_EVENT_IDS; ++i) {
    bodies.push_back(text_body("t" + std::to_string(i), static_cast<std::int64_t>(i)));
    ASSERT_TRUE(sync.accept(bodies.back()));
  }
  // The second oldest id is still remembered (checked first: accepting the
  // oldest again would push it out).
  auto second = bodies[1];
  // The copy keeps its event id but gets a higher seq and new content with a matching digest, so
  // the remembered id is the only thing left to refuse it.
  second.seq = 1000;
  second.content = "again 2";
  second.sha256 = digest_of("again 2");
  EXPECT_FALSE(sync.accept(second));
  // The oldest id has been dropped.
  auto oldest = bodies[0];
  // Higher again than the seq given to the second body, so that the order of numbers cannot decide
  // this check.
  oldest.seq = 1001;
  oldest.content = "again";
  oldest.sha256 = digest_of("again");
  EXPECT_TRUE(sync.accept(oldest));
}

TEST(ClipboardAccept, RefusedBodyChangesNothing) {
  ClipboardSync sync(std::string(kOwnId), 1);

  // Refused by its digest: neither its id nor its seq counts.
  auto bad = text_body("hello", 100);
  bad.sha256 = digest_of("something else");
  EXPECT_FALSE(sync.accept(bad));
  // Seq 50 is below the refused 100 and the event id is the same, so this passes only if neither
  // was stored.
  auto good = text_body("hello", 50);
  good.event_id = bad.event_id;
  EXPECT_TRUE(sync.accept(good));

  // Refused by its seq: its digest does not suppress building that content.
  EXPECT_FALSE(sync.accept(text_body("not applied", 49)));
  EXPECT_TRUE(sync.build_text("not applied"));

  // Refused as our own: nothing recorded for that origin either.
  EXPECT_FALSE(sync.accept(text_body("mine", 500, kOwnId)));
  ClipboardSync other(std::string(kPeerId), 1);
  EXPECT_TRUE(other.accept(text_body("mine", 1, kOwnId)));
}

TEST(ClipboardSyncThreads, ConcurrentBuildsGetDistinctNumbers) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  ClipboardSync sync(std::string(kOwnId), 1000);
  // One list per thread, each written by its own thread only, so the lists need no lock.
  std::vector<std::vector<std::int64_t>> seqs(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The thread and loop numbers make each text different, so repeat suppression never skips
        // a build.
        const auto body = sync.build_text(std::to_string(t) + ":" + std::to_string(i));
        if (body) seqs[t].push_back(body->seq);
        // Receipts interleave with builds without losing any.
        sync.accept(text_body("in", 1, "origin-" + std::to_string(t) + "-" + std::to_string(i)));
      }
    });
  }
  // The lists are read only after all threads have ended.
  for (auto& th : threads) th.join();
  std::set<std::int64_t> all;
  for (const auto& v : seqs) all.insert(v.begin(), v.end());
  // A set drops duplicates, so 4 * 200 = 800 entries mean that no number was given out twice. With
  // 1000 as the lowest and 1799 as the highest, there is no gap either.
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(*all.begin(), 1000);
  EXPECT_EQ(*all.rbegin(), 1000 + kThreads * kPerThread - 1);
}

}  // namespace
}  // namespace tavo
