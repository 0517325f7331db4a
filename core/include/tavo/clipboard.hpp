// Clipboard items between devices: building the body of an outgoing
// "clipboard" message from something copied here, and deciding whether a body
// that arrived from a device is applied.
//
// One ClipboardSync is created when the backend starts and shared (for
// example through std::shared_ptr) by the clipboard watcher and the code that
// handles core events; it lives until the process exits. Nothing of it is
// stored: after a restart every seen id, digest and sequence number is gone.
//
// Thread safety: every member may be called from any thread at any time. All
// of them take the one mutex, so a receipt and a build never interleave
// between the digest check and the digest update. None of them sends or
// writes anything; the caller broadcasts built bodies and applies accepted
// items itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "tavo/crypto.hpp"
#include "tavo/protocol.hpp"

namespace tavo {

// Largest text, in bytes of UTF-8, that is sent or applied.
inline constexpr std::size_t MAX_CLIPBOARD_TEXT = 262'144;
// Largest image, in bytes of encoded PNG or JPEG, that is sent or applied.
inline constexpr std::size_t MAX_CLIPBOARD_IMAGE = 716'800;
// Longest Base64 content of a received image; checked before decoding, so an
// oversized body costs no allocation.
inline constexpr std::size_t MAX_CLIPBOARD_IMAGE_B64 = 1'433'600;
// How many event ids of accepted items are remembered to drop duplicates
// that arrive over several paths.
inline constexpr std::size_t RECENT_EVENT_IDS = 256;

struct ClipboardText {
  std::string text;  // valid UTF-8
  bool operator==(const ClipboardText&) const = default;
};

struct ClipboardImage {
  Bytes bytes;       // still encoded PNG or JPEG
  std::string mime;  // "image/png" or "image/jpeg"
  bool operator==(const ClipboardImage&) const = default;
};

// What an accepted body puts on this PC's clipboard.
using ClipboardItem = std::variant<ClipboardText, ClipboardImage>;

class ClipboardSync {
 public:
  // start_ms: milliseconds since 1970-01-01 UTC now, or 0 when the clock
  // reads earlier. The first built item carries seq == start_ms, so a
  // restarted PC continues above the numbers it used before as long as its
  // clock moved forward.
  ClipboardSync(std::string own_device_id, std::uint64_t start_ms);

  ClipboardSync(const ClipboardSync&) = delete;
  ClipboardSync& operator=(const ClipboardSync&) = delete;

  // The body for a text copied here, or nothing when it is empty, longer
  // than MAX_CLIPBOARD_TEXT bytes, not valid UTF-8 (it could not be written
  // as JSON), the same as the last item built, or what was just received
  // (the watcher sees received items on the clipboard; they are not echoed).
  std::optional<ClipboardBody> build_text(std::string_view text);

  // The body for encoded image bytes copied here. mime names their format
  // and must be exactly "image/png" or "image/jpeg". Nothing for other
  // types, for 0 or more than MAX_CLIPBOARD_IMAGE bytes, or when the digest
  // matches the last item built or received (as for build_text).
  std::optional<ClipboardBody> build_image(std::span<const std::uint8_t> bytes,
                                           std::string_view mime);

  // The item to apply for a received body, or nothing when it is ignored:
  // from this PC, seen before (event id), not newer than the last accepted
  // item of its origin, of an unknown type, too large, badly encoded or with
  // a digest that does not match. A refused body changes nothing.
  std::optional<ClipboardItem> accept(const ClipboardBody& body);

  const std::string& own_device_id() const { return own_device_id_; }

 private:
  // REQUIRES: mutex_ not held.
  std::optional<ClipboardBody> build_common(std::string digest, std::string_view mime,
                                            std::string_view encoding, std::string content);

  const std::string own_device_id_;

  std::mutex mutex_;
  std::deque<std::string> recent_event_ids_;             // guarded by mutex_; oldest first
  std::optional<std::string> last_received_digest_;      // guarded by mutex_
  std::optional<std::string> last_sent_digest_;          // guarded by mutex_
  std::map<std::string, std::int64_t> last_seq_by_origin_;  // guarded by mutex_; never shrinks
  std::int64_t next_seq_;                                // guarded by mutex_; seq of the last built item
};

}  // namespace tavo
