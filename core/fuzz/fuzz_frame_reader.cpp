// Feeds arbitrary bytes to the frame decoder in pieces whose sizes come from
// the input itself, and checks the frames against a direct reading.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tavo/frame_decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = (data[0] % 17) + 1;
  data += 1;
  size -= 1;

  // Direct reading: what the frames of this input are.
  std::vector<std::string> want;
  bool want_too_large = false;
  for (std::size_t pos = 0;;) {
    if (size - pos < 4) break;
    const std::uint32_t n = (std::uint32_t{data[pos]} << 24) | (std::uint32_t{data[pos + 1]} << 16) |
                            (std::uint32_t{data[pos + 2]} << 8) | data[pos + 3];
    if (n > tavo::MAX_FRAME_LEN) {
      want_too_large = true;
      break;
    }
    if (size - pos - 4 < n) break;
    want.emplace_back(reinterpret_cast<const char*>(data + pos + 4), n);
    pos += 4 + n;
  }

  tavo::FrameDecoder decoder;
  std::vector<std::string> got;
  bool too_large = false;
  std::size_t fed = 0;
  for (;;) {
    std::span<const std::uint8_t> payload;
    const auto status = decoder.next(payload);
    if (status == tavo::FrameDecoder::Status::Frame) {
      got.emplace_back(reinterpret_cast<const char*>(payload.data()), payload.size());
      continue;
    }
    if (status == tavo::FrameDecoder::Status::TooLarge) {
      too_large = true;
      break;
    }
    if (fed == size) break;
    auto space = decoder.prepare(decoder.missing());
    const std::size_t n = std::min({space.size(), piece, size - fed});
    std::memcpy(space.data(), data + fed, n);
    decoder.commit(n);
    fed += n;
  }
  if (got != want || too_large != want_too_large) std::abort();
  return 0;
}
