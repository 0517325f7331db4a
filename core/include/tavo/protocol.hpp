// Wire messages: the JSON envelope, every message kind with its body record,
// and the codec between a Message and one frame payload.
//
// The codec does no I/O. encode_message reads the clock and the random source
// (for the envelope's ts and id); both functions may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tavo/expected.hpp"

namespace tavo {

inline constexpr std::uint32_t PROTOCOL_VERSION = 1;
// Largest payload written or read as one frame.
inline constexpr std::size_t MAX_FRAME_LEN = 1'048'576;

struct ProtocolRange {
  std::uint32_t min = 1;
  std::uint32_t max = 1;
  bool operator==(const ProtocolRange&) const = default;
};

// Wire key in comments where it differs from the field name.
struct Hello {
  std::string device_id;     // deviceId
  std::string name;
  std::string platform;
  std::string app_version;   // appVersion
  ProtocolRange protocol;    // absent on the wire reads as 1..1
  std::vector<std::string> capabilities;  // absent reads as empty
  bool operator==(const Hello&) const = default;
};

struct PairRequest {
  std::string nonce;
  std::string proof;
  bool operator==(const PairRequest&) const = default;
};

struct PairCode {
  std::uint8_t step = 0;
  std::optional<std::string> x;
  std::optional<std::string> mac;
  bool operator==(const PairCode&) const = default;
};

struct PairAccept {
  std::string device_id;  // deviceId
  std::string name;
  bool operator==(const PairAccept&) const = default;
};

struct PairReject {
  std::string reason;
  bool operator==(const PairReject&) const = default;
};

struct Seq {
  std::int64_t seq = 0;
  bool operator==(const Seq&) const = default;
};
struct Ping : Seq {};
struct Pong : Seq {};

// "unpair" has no body: written as {}, and any body is ignored when read.
struct Unpair {
  bool operator==(const Unpair&) const = default;
};

struct ErrorBody {
  std::string code;
  std::string message;
  std::optional<std::string> ref;  // never written by us, ignored when read
  bool operator==(const ErrorBody&) const = default;
};

struct ClipboardBody {
  std::string event_id;  // eventId
  std::string origin;
  std::int64_t seq = 0;
  std::string mime;
  std::string encoding;
  std::string content;
  std::string sha256;
  bool operator==(const ClipboardBody&) const = default;
};

struct FileInfo {
  std::uint32_t index = 0;
  std::string name;
  std::string mime;
  std::int64_t size = 0;
  bool operator==(const FileInfo&) const = default;
};

struct FileOffer {
  std::string transfer_id;  // transferId
  std::string token;
  std::vector<FileInfo> files;
  std::optional<std::string> purpose;
  bool operator==(const FileOffer&) const = default;
};

struct TransferRef {
  std::string transfer_id;  // transferId
  bool operator==(const TransferRef&) const = default;
};
struct FileAccept : TransferRef {};
struct Cancel : TransferRef {};

struct FileReject {
  std::string transfer_id;  // transferId
  std::string reason;
  bool operator==(const FileReject&) const = default;
};

struct FileComplete {
  std::string transfer_id;  // transferId
  bool ok = false;
  std::optional<std::string> message;
  bool operator==(const FileComplete&) const = default;
};

struct DataOpen {
  std::string transfer_id;  // transferId
  std::string token;
  std::optional<std::vector<std::int64_t>> have;
  std::optional<std::vector<std::uint32_t>> done;
  bool operator==(const DataOpen&) const = default;
};

struct DataReady {
  std::string transfer_id;  // transferId
  std::vector<std::int64_t> have;
  std::vector<std::uint32_t> done;
  bool operator==(const DataReady&) const = default;
};

// A type string that matches no kind; its body is discarded unread.
struct Unrecognised {
  std::string type;
  bool operator==(const Unrecognised&) const = default;
};

// The alternatives are in the fixed order of the message kinds; MessageKind
// names the same order.
using Message = std::variant<Hello, PairRequest, PairCode, PairAccept, PairReject, Ping, Pong,
                             Unpair, ErrorBody, ClipboardBody, FileOffer, FileAccept, FileReject,
                             FileComplete, Cancel, DataOpen, DataReady, Unrecognised>;

enum class MessageKind : std::uint8_t {
  Hello,
  PairRequest,
  PairCode,
  PairAccept,
  PairReject,
  Ping,
  Pong,
  Unpair,
  Error,
  Clipboard,
  FileOffer,
  FileAccept,
  FileReject,
  FileComplete,
  Cancel,
  DataOpen,
  DataReady,
  Unrecognised,
};

inline MessageKind kind_of(const Message& m) { return static_cast<MessageKind>(m.index()); }

// "hello", "pair_request", …; for Unrecognised, the empty text.
std::string_view type_string(MessageKind kind);
// The type string of the message; for Unrecognised, the type it holds.
std::string_view type_string(const Message& m);

struct Envelope {
  std::string id;
  std::int64_t ts = 0;
  Message message;
};

struct ProtocolError {
  enum class Kind { Malformed, UnsupportedVersion, FrameTooLarge };
  Kind kind = Kind::Malformed;
  std::string reason;        // Malformed
  std::uint64_t value = 0;   // UnsupportedVersion: the received v; FrameTooLarge: the length

  static ProtocolError malformed(std::string reason);
  static ProtocolError unsupported_version(std::uint64_t v);
  static ProtocolError frame_too_large(std::uint64_t length);

  // "malformed message: {reason}", "unsupported protocol version {v}",
  // "frame too large: {length} bytes".
  std::string text() const;
  bool operator==(const ProtocolError&) const = default;
};

// Compact JSON, keys in ascending byte order, a fresh id and ts each call.
Expected<std::string, ProtocolError> encode_message(const Message& message);

// Never throws: every failure is a ProtocolError.
Expected<Envelope, ProtocolError> decode_message(std::span<const std::uint8_t> payload);
Expected<Envelope, ProtocolError> decode_message(std::string_view payload);

}  // namespace tavo
