/*
 * Checks the framing layer, in which each payload follows a four-byte length, over an in-memory
 * stream. The stream's piece sizes and write limit force the partial reads and writes a real
 * socket can cause. Coroutines run on a local io_context, and io.run() returns only when they have
 * finished, so results are checked after it. The last test drives FrameDecoder by hand, without
 * any stream.
 */
#include "tavo/frame.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <variant>

#include "memory_stream.hpp"
#include "tavo/crypto.hpp"

namespace tavo {
using namespace std::string_literals;
namespace {

using test::MemoryStream;

// Takes a bare length, so a test can announce a payload that is missing, short or too large.
std::string header(std::uint32_t n) {
  std::string h(4, '\0');
  put_frame_header(reinterpret_cast<std::uint8_t*>(h.data()), n);
  return h;
}

std::string frame(std::string_view payload) {
  return header(static_cast<std::uint32_t>(payload.size())) + std::string(payload);
}

// What the reader produced, in order: payloads, then "<end>" or "<error: text>".
std::vector<std::string> read_all(std::string input, std::vector<std::size_t> pieces = {}) {
  // The coroutine captures these locals by reference. That works because io.run() below finishes
  // it before the function returns.
  asio::io_context io;
  MemoryStream stream(io.get_executor(), std::move(input), std::move(pieces));
  std::vector<std::string> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        FrameReader<MemoryStream> reader(stream);
        for (;;) {
          auto r = co_await reader.next_frame();
          if (!r) {
            out.push_back("<error: " + r.error().text + ">");
            break;
          }
          // A result has three forms: an error, an empty optional for a clean end, or a payload. A
          // payload of zero bytes is a frame, not the end, so it adds "" to the list.
          if (!*r) {
            out.push_back("<end>");
            break;
          }
          // Copied before the next call, because the payload is only a view.
          out.emplace_back(reinterpret_cast<const char*>((*r)->data()), (*r)->size());
        }
        // Nothing further after the end or an error.
        auto again = co_await reader.next_frame();
        // After an error the reader reports a plain end and doesn't repeat the error. EXPECT is
        // used in these coroutines because ASSERT contains a plain return, which a coroutine can't
        // have.
        EXPECT_TRUE(again && !*again);
      },
      asio::detached);
  io.run();
  return out;
}

TEST(FrameReader, PiecesOfAnySize) {
  // The frames take 9, 4 and 10 bytes. Pieces of 11 and 2 bring all of "hello" with half of the
  // empty frame's prefix, then its other half. Pieces of 2, 5 and 3 split the first prefix and its
  // payload, and end one byte into the next prefix.
  const std::string input = frame("hello") + frame("") + frame("world!");
  const std::vector<std::string> want = {"hello", "", "world!", "<end>"};
  // One byte at a time (a length prefix split over four reads), everything at
  // once (several frames in one read), and odd splits in between.
  for (const std::vector<std::size_t>& pieces :
       {std::vector<std::size_t>(input.size(), 1), std::vector<std::size_t>{},
        std::vector<std::size_t>{2, 5, 3, 7, 1}, std::vector<std::size_t>{11, 2}}) {
    EXPECT_EQ(read_all(input, pieces), want);
  }
}

TEST(FrameReader, EndsAndErrors) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> want;
  };
  // The stream may end only between frames: two of four prefix bytes or three of ten payload bytes
  // are errors. Frames completed before the error are still delivered. The s suffix keeps the two
  // NUL bytes, which a plain literal would lose. The 0xffffffff case shows that the length is
  // treated as unsigned.
  const std::vector<Case> cases = {
      {"empty stream", "", {"<end>"}},
      {"end inside prefix", frame("a") + "\0\0"s, {"a", "<error: connection closed inside a frame>"}},
      {"end inside payload", header(10) + "abc", {"<error: connection closed inside a frame>"}},
      {"oversized prefix", header(MAX_FRAME_LEN + 1) + "x",
       {"<error: frame too large: 1048577 bytes>"}},
      {"largest prefix", header(0xffffffff), {"<error: frame too large: 4294967295 bytes>"}},
  };
  for (const Case& c : cases) EXPECT_EQ(read_all(c.input), c.want) << c.name;
}

TEST(FrameReader, OversizedPrefixReadsNoPayload) {
  asio::io_context io;
  // The first read yields just the four prefix bytes, so any attempt to fetch the payload would
  // show up as a second read.
  MemoryStream stream(io.get_executor(), header(MAX_FRAME_LEN + 1) + std::string(64, 'x'), {4});
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        FrameReader<MemoryStream> reader(stream);
        auto r = co_await reader.next_frame();
        EXPECT_FALSE(r);
      },
      asio::detached);
  io.run();
  EXPECT_EQ(stream.reads, 1u);
}

// The limit is inclusive on both sides: a payload of MAX_FRAME_LEN is written and read back, and
// one byte more is refused by the writer itself.
TEST(FrameCodec, LargestFrameRoundTripsAndOneMoreIsRefused) {
  asio::io_context io;
  MemoryStream out(io.get_executor(), "");
  out.max_write = 100'000;  // forces many partial writes
  const std::string big(MAX_FRAME_LEN, 'z');
  const std::string too_big(MAX_FRAME_LEN + 1, 'z');
  std::string refused;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto ok = co_await write_frame(out, as_bytes(big));
        EXPECT_TRUE(ok);
        auto bad = co_await write_frame(out, as_bytes(too_big));
        if (!bad) refused = bad.error().text;
        auto empty = co_await write_frame(out, {});
        EXPECT_TRUE(empty);
      },
      asio::detached);
  io.run();
  EXPECT_EQ(refused, "frame too large: 1048577 bytes");
  // Two prefixes and one payload, so the refused frame left no bytes behind, not even its prefix.
  // A stray prefix would put the reader out of step for the rest of the stream.
  ASSERT_EQ(out.output.size(), 4 + MAX_FRAME_LEN + 4);
  EXPECT_EQ(out.output.substr(0, 4), header(MAX_FRAME_LEN));
  EXPECT_EQ(out.output.substr(4 + MAX_FRAME_LEN), std::string(4, '\0'));  // empty payload

  // A first piece of 3 bytes splits the prefix, and the large payload then arrives over many
  // reads.
  const auto back = read_all(out.output, {3, 70'000});
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0], big);
  EXPECT_EQ(back[1], "");
  EXPECT_EQ(back[2], "<end>");
}

TEST(FrameCodec, PreparedFrameWritesInPlace) {
  asio::io_context io;
  MemoryStream out(io.get_executor(), "");
  // The first four bytes are left free for the prefix, which write_prepared_frame fills in from
  // the buffer's size: 7 - 4 = 3. The payload needn't be copied or written separately.
  std::vector<std::uint8_t> buf(kFrameHeaderLen + 3);
  buf[4] = 'a';
  buf[5] = 'b';
  buf[6] = 'c';
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto ok = co_await write_prepared_frame(out, std::span<std::uint8_t>(buf));
        EXPECT_TRUE(ok);
      },
      asio::detached);
  io.run();
  EXPECT_EQ(out.output, frame("abc"));
}

// The calling order is next() until it has no whole frame, then prepare(), copy, and commit() with
// the number of bytes really written.
TEST(FrameDecoder, ReusesOneBufferAcrossFrames) {
  FrameDecoder d;
  const std::string input = frame(std::string(5000, 'a')) + frame(std::string(5000, 'b'));
  std::size_t fed = 0;
  std::vector<std::size_t> sizes;
  std::vector<const std::uint8_t*> starts;
  while (sizes.size() < 2) {
    std::span<const std::uint8_t> payload;
    // A returned frame is handled before more input is added, since the payload points into the
    // decoder's own buffer. Only its address is kept, for the comparison below.
    if (d.next(payload) == FrameDecoder::Status::Frame) {
      sizes.push_back(payload.size());
      starts.push_back(payload.data());
      continue;
    }
    auto space = d.prepare(d.missing());
    // Feeds at most 3000 bytes a round, so each 5004-byte frame needs several. It is also capped
    // by the space given and the input left.
    const std::size_t n = std::min(space.size(), std::min<std::size_t>(3000, input.size() - fed));
    std::copy_n(input.data() + fed, n, space.data());
    d.commit(n);
    fed += n;
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{5000, 5000}));
  EXPECT_EQ(starts[0], starts[1]);  // same memory: no allocation per frame
  // Both frames are used up to the last byte, with nothing left over.
  EXPECT_EQ(d.buffered(), 0u);
}

}  // namespace
}  // namespace tavo
