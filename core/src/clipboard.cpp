/*
 * Turns local clipboard content into bodies to send and decides which received bodies may become
 * clipboard items. Outgoing text or image bytes are validated and hashed, then go through one
 * shared step that drops repeats and numbers the body. Incoming bodies must pass origin, replay,
 * order, size and digest checks. Both directions share their digests under one mutex: accepting
 * content records its digest, so building the same content right afterwards yields nothing and it
 * does not bounce between devices. A refusal is a plain nullopt without a reason.
 */
#include "tavo/clipboard.hpp"

#include <algorithm>
#include <utility>

#include "tavo/utf8.hpp"

namespace tavo {
namespace {

constexpr std::string_view kMimeText = "text/plain";
constexpr std::string_view kMimePng = "image/png";
constexpr std::string_view kMimeJpeg = "image/jpeg";
constexpr std::string_view kEncodingUtf8 = "utf8";
constexpr std::string_view kEncodingBase64 = "base64";

bool is_image_mime(std::string_view mime) { return mime == kMimePng || mime == kMimeJpeg; }

std::string hex_digest(std::span<const std::uint8_t> data) { return to_hex(sha256(data)); }


}  // namespace

// The counter is raised before use, so it starts one below the first number: start_ms 1000 stores
// 999 and the first body carries seq 1000.
ClipboardSync::ClipboardSync(std::string own_device_id, std::uint64_t start_ms)
    // Unsigned arithmetic wraps instead of overflowing; start_ms 0 gives -1.
    : own_device_id_(std::move(own_device_id)), next_seq_(static_cast<std::int64_t>(start_ms - 1)) {}

std::optional<ClipboardBody> ClipboardSync::build_text(std::string_view text) {
  if (text.empty() || text.size() > MAX_CLIPBOARD_TEXT) return std::nullopt;
  if (!is_valid_utf8(text)) return std::nullopt;
  return build_common(hex_digest(as_bytes(text)), kMimeText, kEncodingUtf8, std::string(text));
}

std::optional<ClipboardBody> ClipboardSync::build_image(std::span<const std::uint8_t> bytes,
                                                        std::string_view mime) {
  if (!is_image_mime(mime)) return std::nullopt;
  if (bytes.empty() || bytes.size() > MAX_CLIPBOARD_IMAGE) return std::nullopt;
  return build_common(hex_digest(bytes), mime, kEncodingBase64, base64_encode(bytes));
}

std::optional<ClipboardBody> ClipboardSync::build_common(std::string digest,
                                                         std::string_view mime,
                                                         std::string_view encoding,
                                                         std::string content) {
  std::lock_guard lock(mutex_);
  // Only the latest digest of each direction is kept: building A twice in a row gives one body,
  // while A, B, A gives three if A was not the last content received.
  if (digest == last_received_digest_ || digest == last_sent_digest_) return std::nullopt;
  // Recorded when the body is built, not when it is delivered, so a second call with the same
  // content returns nullopt.
  last_sent_digest_ = digest;
  next_seq_ = static_cast<std::int64_t>(static_cast<std::uint64_t>(next_seq_) + 1);

  ClipboardBody body;
  body.event_id = new_uuid_v4();
  body.origin = own_device_id_;
  body.seq = next_seq_;
  body.mime = std::string(mime);
  body.encoding = std::string(encoding);
  body.content = std::move(content);
  body.sha256 = std::move(digest);
  return body;
}

std::optional<ClipboardItem> ClipboardSync::accept(const ClipboardBody& body) {
  // Everything, digests and decoding included, runs under the lock so that
  // a build never slips between this check and the digest update below.
  std::lock_guard lock(mutex_);

  if (body.origin == own_device_id_) return std::nullopt;
  if (std::find(recent_event_ids_.begin(), recent_event_ids_.end(), body.event_id) !=
      recent_event_ids_.end()) {
    return std::nullopt;
  }
  const auto last = last_seq_by_origin_.find(body.origin);
  // An unknown origin counts as -1, so seq 0 is the lowest that can pass; later ones must be
  // strictly higher, but gaps are fine.
  const std::int64_t last_seq = last == last_seq_by_origin_.end() ? -1 : last->second;
  if (body.seq <= last_seq) return std::nullopt;

  std::optional<ClipboardItem> item;
  if (body.mime == kMimeText && body.encoding == kEncodingUtf8) {
    if (body.content.size() > MAX_CLIPBOARD_TEXT) return std::nullopt;
    // Compared as exact strings: an uppercase digest is refused.
    if (hex_digest(as_bytes(body.content)) != body.sha256) return std::nullopt;
    // The wire decoder already refuses invalid UTF-8; a body built in memory
    // must not put such bytes on the desktop clipboard either.
    if (!is_valid_utf8(body.content)) return std::nullopt;
    item = ClipboardText{body.content};
  } else if (is_image_mime(body.mime) && body.encoding == kEncodingBase64) {
    // Checking the encoded length first refuses an oversized body before memory is spent on
    // decoding it.
    if (body.content.size() > MAX_CLIPBOARD_IMAGE_B64) return std::nullopt;
    auto decoded = base64_decode(body.content);
    if (!decoded) return std::nullopt;
    if (decoded->size() > MAX_CLIPBOARD_IMAGE) return std::nullopt;
    if (hex_digest(*decoded) != body.sha256) return std::nullopt;
    item = ClipboardImage{std::move(*decoded), body.mime};
  } else {
    return std::nullopt;
  }

  // State changes only after all checks have passed, so a refused body uses up neither its event
  // id nor its seq.
  recent_event_ids_.push_back(body.event_id);
  while (recent_event_ids_.size() > RECENT_EVENT_IDS) recent_event_ids_.pop_front();
  last_seq_by_origin_[body.origin] = body.seq;
  last_received_digest_ = body.sha256;
  return item;
}

}  // namespace tavo
