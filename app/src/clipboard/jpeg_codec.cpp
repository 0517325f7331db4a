#include <turbojpeg.h>

#include <limits>
#include <new>

#include "clipboard/image_codecs.hpp"

namespace tavo::app::codecs {
namespace {

class TjHandle {
 public:
  explicit TjHandle(tjhandle h) : h_(h) {}
  ~TjHandle() {
    if (h_ != nullptr) tjDestroy(h_);
  }
  TjHandle(const TjHandle&) = delete;
  TjHandle& operator=(const TjHandle&) = delete;
  tjhandle get() const { return h_; }

 private:
  tjhandle h_;
};

class TjBuffer {
 public:
  ~TjBuffer() { tjFree(data); }
  unsigned char* data = nullptr;
  unsigned long size = 0;
};

bool fits_int(std::uint32_t v) { return v <= static_cast<std::uint32_t>(std::numeric_limits<int>::max()); }

}  // namespace

std::optional<Bytes> encode_jpeg(std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba,
                                 int quality) {
  if (!fits_int(width) || !fits_int(height)) return std::nullopt;
  TjHandle tj(tjInitCompress());
  if (tj.get() == nullptr) return std::nullopt;
  TjBuffer out;
  // TJPF_RGBA takes the pixels as they are and ignores the alpha byte. No
  // TJFLAG_PROGRESSIVE: baseline.
  if (tjCompress2(tj.get(), rgba, static_cast<int>(width), 0, static_cast<int>(height), TJPF_RGBA, &out.data,
                  &out.size, TJSAMP_420, quality, 0) != 0) {
    return std::nullopt;
  }
  try {
    return Bytes(out.data, out.data + out.size);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

bool looks_like_jpeg(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

std::optional<ClipboardPixels> decode_jpeg(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels) {
  if (bytes.size() > std::numeric_limits<unsigned long>::max()) return std::nullopt;
  TjHandle tj(tjInitDecompress());
  if (tj.get() == nullptr) return std::nullopt;
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(tj.get(), bytes.data(), bytes.size(), &width, &height, &subsampling, &colorspace) != 0) {
    return std::nullopt;
  }
  const std::uint64_t pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  if (width <= 0 || height <= 0 || pixels > max_pixels) return std::nullopt;
  try {
    ClipboardPixels out{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                        Bytes(pixels * 4)};
    // A warning (truncated or corrupt data) counts as a failure, and stops
    // the work at once; a progressive file with absurdly many scans is
    // refused instead of costing minutes of CPU.
    if (tjDecompress2(tj.get(), bytes.data(), bytes.size(), out.rgba.data(), width, 0, height, TJPF_RGBA,
                      TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS) != 0) {
      return std::nullopt;
    }
    return out;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace tavo::app::codecs
