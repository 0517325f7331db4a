/*
 * Runs the sending and receiving halves of the file data stream against each other in memory.
 * FileFramer turns content into length-prefixed frames: content frames, an empty end mark, then a
 * digest. StreamVerifier takes those payloads one by one and answers with a Verdict; its caller
 * hashes a payload only after the verdict Content. When a transfer resumes, both sides must first
 * hash the bytes already held, or their digests would differ. The last test covers the arithmetic
 * that decides where each file resumes.
 */
#include "tavo/data_stream.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace tavo {
namespace {

using Verdict = StreamVerifier::Verdict;

// Repeatable filler. The i * 7 part alone repeats every 256 bytes, so i >> 9 shifts it by one each
// 512 bytes and swapped blocks don't look alike. With seed 3, v[0] is 3, v[1] is 10 and v[512] is
// 4.
std::vector<std::uint8_t> bytes_of(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 9));
  return v;
}

// Splits what a sender writes back into frame payloads.
std::vector<std::vector<std::uint8_t>> frames_in(std::span<const std::uint8_t> written) {
  std::vector<std::vector<std::uint8_t>> out;
  while (!written.empty()) {
    // The length is four bytes, most significant first: 00 00 01 00 means 256. The bytes are
    // widened before the shift so that a high first byte can't overflow int. The input must hold
    // whole frames, since nothing here checks for a cut one.
    const std::uint32_t n = (std::uint32_t{written[0]} << 24) | (std::uint32_t{written[1]} << 16) |
                            (std::uint32_t{written[2]} << 8) | written[3];
    out.emplace_back(written.begin() + kFrameHeaderLen, written.begin() + kFrameHeaderLen + n);
    written = written.subspan(kFrameHeaderLen + n);
  }
  return out;
}

// Everything a FileFramer sends for `content` when the receiver holds `start` bytes.
std::vector<std::vector<std::uint8_t>> send(const std::vector<std::uint8_t>& content, std::int64_t start) {
  FileFramer framer(static_cast<std::int64_t>(content.size()), start);
  // The digest covers the whole file, so the held prefix is hashed though it is never sent.
  // framer.start() is used rather than `start`, which may lie past the end of the content.
  if (framer.start() > 0) framer.hash_held({content.data(), static_cast<std::size_t>(framer.start())});
  std::vector<std::uint8_t> buffer(FileFramer::kBufferSize);
  std::vector<std::vector<std::uint8_t>> frames;
  while (!framer.finished()) {
    const std::size_t n = framer.next_length();
    // The content goes behind the space for the header, at the offset the framer has reached; this
    // must be read before frame() moves it on. An n of 0 still needs a frame() call, because an
    // empty or fully held file has an end mark and digest to send.
    if (n > 0) std::memcpy(FileFramer::payload(buffer).data(), content.data() + framer.offset(), n);
    const std::size_t length = framer.frame(buffer, n);
    // One frame() call may write several frames. Their payloads are copied out here because the
    // next round overwrites the buffer.
    for (auto& f : frames_in({buffer.data(), length})) frames.push_back(std::move(f));
  }
  return frames;
}

TEST(DataStream, WhatTheSenderFramesTheReceiverVerifies) {
  struct Case {
    std::size_t size;
    std::int64_t start;
    std::size_t content_frames;
  };
  // Each row is size, start and expected content frames. One byte over CHUNK_SIZE takes a second
  // frame. A start of 9999 in a 5000-byte file counts as 5000, which leaves no content but still
  // the end mark and digest.
  const Case cases[] = {
      {0, 0, 0},          {1, 0, 1},          {CHUNK_SIZE, 0, 1}, {CHUNK_SIZE + 1, 0, 2},
      {300'000, 0, 3},    {300'000, 1000, 3}, {300'000, 300'000, 0}, {5000, 9999, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " from " + std::to_string(c.start));
    const auto content = bytes_of(c.size, 3);
    const auto frames = send(content, c.start);
    ASSERT_EQ(frames.size(), c.content_frames + 2);
    EXPECT_TRUE(frames[frames.size() - 2].empty());
    EXPECT_EQ(frames.back().size(), kDigestFrameLen);

    StreamVerifier verifier({static_cast<std::int64_t>(c.size)});
    // The receiver can't hold more than the file has, so 9999 of 5000 becomes 5000, matching the
    // framer's own start.
    const auto held = std::min<std::size_t>(static_cast<std::size_t>(c.start), c.size);
    if (held > 0) verifier.hash({content.data(), held});
    verifier.resume_file(static_cast<std::int64_t>(held));
    std::vector<Verdict> verdicts;
    for (const auto& f : frames) {
      const Verdict v = verifier.feed(f);
      if (v == Verdict::Content) verifier.hash(f);
      verdicts.push_back(v);
    }
    EXPECT_EQ(verdicts.back(), Verdict::Verified);
    EXPECT_EQ(verdicts[verdicts.size() - 2], Verdict::EndMark);
    EXPECT_TRUE(verifier.all_verified());
    // With every file verified, even a repeat of the right digest is surplus.
    EXPECT_EQ(verifier.feed(frames.back()), Verdict::Surplus);
  }
}

// Each case damages one part of a good 5000-byte transfer. The loop feeds all its frames and keeps
// only the verdict on the last one, which must also give the right text for the user.
TEST(DataStream, BadContentIsNamed) {
  const auto content = bytes_of(5000, 9);
  const auto good = send(content, 0);  // content, end mark, digest
  auto digest = good.back();
  auto short_digest = digest;
  short_digest.pop_back();
  auto wrong_digest = digest;
  wrong_digest[0] ^= 1;
  auto one_more = content;
  one_more.push_back(0);
  const std::vector<std::uint8_t> none;
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> frames;
    Verdict last;
    const char* text;
  };
  // The 5001-byte payload is refused as soon as it is fed, with no end mark needed. In the last
  // case only 10 of 5000 bytes come before the end mark, and the file is called incomplete rather
  // than corrupted although the digest can't match either.
  const std::vector<Case> cases = {
      {"digest of 31 bytes", {content, none, short_digest}, Verdict::Corrupted, "\u201Cf\u201D was corrupted in transfer"},
      {"wrong digest", {content, none, wrong_digest}, Verdict::Corrupted, "\u201Cf\u201D was corrupted in transfer"},
      {"one byte more", {one_more}, Verdict::TooMuch, "The device sent more data than offered"},
      {"digest before the end", {{content.begin(), content.begin() + 10}, none, digest}, Verdict::Incomplete,
       "\u201Cf\u201D is incomplete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamVerifier verifier({5000});
    Verdict v = Verdict::Content;
    for (const auto& f : c.frames) {
      v = verifier.feed(f);
      if (v == Verdict::Content) verifier.hash(f);
    }
    EXPECT_EQ(v, c.last);
    EXPECT_EQ(data_failure_text(v, "f", "device"), c.text);
  }
}

TEST(DataStream, ResumePoints) {
  // Three of five files saved and 1,000 bytes of the fourth.
  const Holdings h = holdings_of(5, 3, 1000);
  EXPECT_EQ(h.have, (std::vector<std::int64_t>{0, 0, 0, 1000, 0}));
  EXPECT_EQ(h.done, (std::vector<std::uint32_t>{0, 1, 2}));
  const std::vector<std::int64_t> sizes = {5000, 300, 7000, 2000, 10};
  // Files before the current one count in full, and the current one by its partial bytes: 13,300
  // here.
  EXPECT_EQ(bytes_held(sizes, 3, 1000), 5000u + 300 + 7000 + 1000);

  struct Case {
    const char* name;
    std::vector<std::int64_t> have;
    std::vector<std::uint32_t> done;
    std::vector<std::int64_t> start;
    std::vector<bool> skip;
  };
  // `have` may be shorter than `sizes`, and missing entries count as 0. Held bytes are clamped to
  // the file, so 500 of 300 becomes 300, yet that file isn't skipped: only an index in `done` sets
  // skip. A done file starts at its full size whatever `have` says, and an index beyond the files
  // is ignored.
  const std::vector<Case> cases = {
      {"nothing held", {}, {}, {0, 0, 0, 0, 0}, {false, false, false, false, false}},
      {"file 0 done, file 1 held past its end", {0, 500}, {0}, {5000, 300, 0, 0, 0}, {true, false, false, false, false}},
      {"negative and short have", {-5, 100}, {}, {0, 100, 0, 0, 0}, {false, false, false, false, false}},
      {"done beyond the files", {}, {9}, {0, 0, 0, 0, 0}, {false, false, false, false, false}},
      {"every file done", {}, {0, 1, 2, 3, 4}, sizes, {true, true, true, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SendPlan plan = plan_sending(sizes, c.have, c.done);
    EXPECT_EQ(plan.start, c.start);
    EXPECT_EQ(plan.skip, c.skip);
    // Done files count as held too: the second case gives 5000 + 300 = 5300.
    std::uint64_t sum = 0;
    for (auto s : c.start) sum += static_cast<std::uint64_t>(s);
    EXPECT_EQ(plan.held, sum);
  }
}

}  // namespace
}  // namespace tavo
