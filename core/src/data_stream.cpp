/*
 * Plans where a transfer of several files resumes, frames the content for sending and checks the
 * frames on arrival. plan_sending turns what is already held into start offsets, from which a
 * FileFramer per file can continue. A file travels as content frames, an empty frame as end mark,
 * then a digest frame, and StreamVerifier expects that order file by file.
 */
#include "tavo/data_stream.hpp"

#include <algorithm>
#include <cstring>

namespace tavo {

// Files before file_index count as done and that file as partly held: (4, 2, 500) gives done {0,
// 1} and have {0, 0, 500, 0}. An index equal to file_count means all are done.
Holdings holdings_of(std::size_t file_count, std::size_t file_index, std::int64_t byte_count) {
  Holdings h{std::vector<std::int64_t>(file_count, 0), {}};
  for (std::size_t i = 0; i < file_index && i < file_count; ++i) h.done.push_back(static_cast<std::uint32_t>(i));
  if (file_index < file_count) h.have[file_index] = byte_count;
  return h;
}

SendPlan plan_sending(std::span<const std::int64_t> sizes, std::span<const std::int64_t> have,
                      std::span<const std::uint32_t> done) {
  SendPlan plan{std::vector<std::int64_t>(sizes.size(), 0), std::vector<bool>(sizes.size(), false), 0};
  for (const std::uint32_t i : done) {
    if (i < sizes.size()) plan.skip[i] = true;
  }
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // Sizes {100, 200, 50}, have {0, 250, 10} and done {0} give starts {100, 200, 10} and held
    // 310. The second file isn't skipped although its start equals its size, because only done
    // sets skip.
    if (plan.skip[i]) {
      plan.start[i] = sizes[i];
    } else if (i < have.size()) {
      plan.start[i] = std::clamp<std::int64_t>(have[i], 0, sizes[i]);
    }
    plan.held += static_cast<std::uint64_t>(plan.start[i]);
  }
  return plan;
}

std::uint64_t bytes_held(std::span<const std::int64_t> sizes, std::size_t file_index, std::int64_t byte_count) {
  std::uint64_t held = static_cast<std::uint64_t>(byte_count);
  for (std::size_t i = 0; i < file_index && i < sizes.size(); ++i) held += static_cast<std::uint64_t>(sizes[i]);
  return held;
}

FileFramer::FileFramer(std::int64_t size, std::int64_t start)
    : size_(size), start_(std::clamp<std::int64_t>(start, 0, size)), offset_(start_),
      digest_(std::make_unique<Sha256>()) {}

// Feed the bytes before the start offset here, in file order and before the first frame call,
// since the digest depends on byte order.
void FileFramer::hash_held(std::span<const std::uint8_t> bytes) { digest_->update(bytes); }

std::size_t FileFramer::next_length() const {
  return static_cast<std::size_t>(std::min<std::int64_t>(size_ - offset_, CHUNK_SIZE));
}

// The caller puts n content bytes at kFrameHeaderLen in the buffer, so the header fits in front
// without a copy. The buffer also needs kTailLen spare bytes when the tail is to be added. The
// result is the number of bytes to send.
std::size_t FileFramer::frame(std::span<std::uint8_t> buffer, std::size_t n, bool tail) {
  std::size_t length = 0;
  if (n > 0) {
    digest_->update(buffer.subspan(kFrameHeaderLen, n));
    put_frame_header(buffer.data(), static_cast<std::uint32_t>(n));
    offset_ += static_cast<std::int64_t>(n);
    length = kFrameHeaderLen + n;
  }
  // An empty file reaches this with n = 0 and yields the tail alone. The tail can be written only
  // once, because it finishes the digest.
  if (offset_ >= size_ && tail) {
    std::uint8_t* end = buffer.data() + length;
    put_frame_header(end, 0);
    put_frame_header(end + kFrameHeaderLen, kDigestFrameLen);
    const Sha256Digest sum = digest_->finish();
    std::memcpy(end + 2 * kFrameHeaderLen, sum.data(), sum.size());
    length += kTailLen;
    finished_ = true;
  }
  return length;
}

StreamVerifier::StreamVerifier(std::vector<std::int64_t> sizes, std::size_t first_file)
    : sizes_(std::move(sizes)), file_index_(first_file), digest_(std::make_unique<Sha256>()) {}

void StreamVerifier::restart_file() {
  byte_count_ = 0;
  end_mark_ = false;
  digest_ = std::make_unique<Sha256>();
}

StreamVerifier::Verdict StreamVerifier::feed(std::span<const std::uint8_t> frame) {
  if (all_verified()) return Verdict::Surplus;
  const std::int64_t size = sizes_[file_index_];
  if (end_mark_) {
    // The frame after an end mark is taken as the digest, but a short file is reported as
    // Incomplete before the digest is looked at. After Corrupted the digest is used up and the
    // mark still set, so only restart_file makes another try possible.
    if (byte_count_ != size) return Verdict::Incomplete;
    const Sha256Digest sum = digest_->finish();
    if (frame.size() != kDigestFrameLen || !constant_time_equal(frame, sum)) return Verdict::Corrupted;
    ++file_index_;
    restart_file();
    return Verdict::Verified;
  }
  if (frame.empty()) {
    end_mark_ = true;
    return Verdict::EndMark;
  }
  // Comparing with what remains avoids overflowing the count. With size 100 and 90 counted, an
  // 11-byte frame is refused and the count stays 90.
  if (static_cast<std::uint64_t>(frame.size()) > static_cast<std::uint64_t>(size - byte_count_)) {
    return Verdict::TooMuch;
  }
  byte_count_ += static_cast<std::int64_t>(frame.size());
  return Verdict::Content;
}

std::string data_failure_text(StreamVerifier::Verdict verdict, const std::string& name, const std::string& sender) {
  switch (verdict) {
    case StreamVerifier::Verdict::TooMuch:
      return "The " + sender + " sent more data than offered";
    case StreamVerifier::Verdict::Incomplete:
      return "\u201C" + name + "\u201D is incomplete";
    case StreamVerifier::Verdict::Corrupted:
      return "\u201C" + name + "\u201D was corrupted in transfer";
    default:
      return "internal error";
  }
}

}  // namespace tavo
