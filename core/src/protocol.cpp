/*
 * Turns Message values into JSON text and back. Encoding picks the to_json overload for the
 * record, wraps the body in an envelope with version, type, id and time, and checks the length.
 * Decoding parses with DepthLimitedBuilder, checks the envelope, finds the type in kTypeStrings
 * and calls the reader of the same index in kKindReaders, so that table's order must follow the
 * alternatives of Message. The inner functions and readers return their failures; encode_message
 * and decode_message also turn exceptions into errors.
 */
#include "tavo/protocol.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "tavo/crypto.hpp"

namespace tavo {
namespace {

// std::map underneath, so every object is written with its keys in ascending
// byte order.
using Json = nlohmann::json;

// Deepest nesting of arrays and objects accepted in a payload. Our messages
// reach depth 4 (envelope, body, files, one file); the limit leaves room for
// fields added later while keeping a 1 MiB run of "[" from turning into tens
// of megabytes of nodes, and keeps any later recursive walk of a decoded value
// (copy, compare, dump) far from the stack's end.
constexpr std::size_t kMaxJsonDepth = 64;

// The index is the kind: ping, at 5, is read into alternative 5 of Message. An entry added or
// moved here needs the same change in Message and MessageKind.
constexpr std::array<std::string_view, 17> kTypeStrings = {
    "hello",       "pair_request",  "pair_code", "pair_accept", "pair_reject", "ping",
    "pong",        "unpair",        "error",     "clipboard",   "file_offer",  "file_accept",
    "file_reject", "file_complete", "cancel",    "data_open",   "data_ready",
};
// Checks the count only, not the order. The one extra alternative is Unrecognised, which has no
// type string of its own.
static_assert(kTypeStrings.size() + 1 == std::variant_size_v<Message>);

// ---------------------------------------------------------------------------
// Parsing

// Builds the DOM like nlohmann's own parser, but refuses documents nested
// deeper than kMaxJsonDepth and never throws on a parse error.
class DepthLimitedBuilder {
 public:
  // With exceptions off, a parse error makes the builder return false instead of throwing.
  explicit DepthLimitedBuilder(Json& root) : dom_(root, /*allow_exceptions=*/false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) {
    return dom_.number_float(v, s);
  }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool key(Json::string_t& v) { return dom_.key(v); }

  // When enter refuses, the inner builder is not called and the false return stops the parser at
  // once.
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }

  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
    return dom_.parse_error(position, token, ex);
  }

 private:
  // The outermost array or object counts as 1, so [[1]] reaches 2; level 64 passes and level 65 is
  // refused. The end callbacks count back down, which is why siblings do not add up.
  bool enter() { return ++depth_ <= kMaxJsonDepth; }

  // Belongs to the library's internal namespace, so a new nlohmann release may change it.
  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::size_t depth_ = 0;
};

// One JSON value, strict (no trailing bytes, valid UTF-8), or nothing.
std::optional<Json> parse_json(std::string_view text) {
  Json root;
  DepthLimitedBuilder builder(root);
  if (!Json::sax_parse(text.begin(), text.end(), &builder)) return std::nullopt;
  return root;
}

// ---------------------------------------------------------------------------
// Reading body records. Each reader returns false when the value does not
// fit the record; the caller turns that into "bad {type} body".

// Access to a record's fields either by key (the usual object form) or by
// position (the array form, fields in table order).
class Fields {
 public:
  // Fails for values that are neither objects nor arrays, and for arrays with
  // more elements than the record has fields.
  static std::optional<Fields> open(const Json& value, std::size_t field_count) {
    // Unknown keys in an object are ignored, so a sender may add fields; an array has no names to
    // tell them by, so a longer one is refused.
    if (value.is_object()) return Fields(value);
    if (value.is_array() && value.size() <= field_count) return Fields(value);
    return std::nullopt;
  }

  // The field's value, or nullptr when absent.
  const Json* get(std::size_t position, const char* key) const {
    // A PairRequest may come as {"nonce":"a","proof":"b"} or as ["a","b"]. A shorter array leaves
    // its last fields absent.
    if (value_->is_array()) {
      // The size test is needed since the const operator[] does not check its index.
      return position < value_->size() ? &(*value_)[position] : nullptr;
    }
    auto it = value_->find(key);
    return it == value_->end() ? nullptr : &*it;
  }

 private:
  // Holds a pointer, not a copy, so the value must outlive this object and the pointers that get
  // returns.
  explicit Fields(const Json& value) : value_(&value) {}
  const Json* value_;
};

bool read_string(const Json* v, std::string& out) {
  if (v == nullptr || !v->is_string()) return false;
  out = v->get_ref<const Json::string_t&>();
  return true;
}

// Absent and null both mean none; another type is an error rather than none.
bool read_optional_string(const Json* v, std::optional<std::string>& out) {
  if (v == nullptr || v->is_null()) {
    out.reset();
    return true;
  }
  if (!v->is_string()) return false;
  out = v->get_ref<const Json::string_t&>();
  return true;
}

bool read_bool(const Json* v, bool& out) {
  if (v == nullptr || !v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

// A JSON integer (no fraction, no exponent) that fits T.
template <class T>
bool read_int(const Json* v, T& out) {
  if (v == nullptr) return false;
  // The parser stores integers without a minus sign as unsigned. They must be tested first,
  // because nlohmann also hands out a signed pointer to them, and 2^63 would then read as
  // negative.
  if (const auto* u = v->get_ptr<const Json::number_unsigned_t*>()) {
    // Refuses instead of wrapping: 300 does not become 44 in an 8-bit T.
    if (!std::in_range<T>(*u)) return false;
    out = static_cast<T>(*u);
    return true;
  }
  if (const auto* i = v->get_ptr<const Json::number_integer_t*>()) {
    if (!std::in_range<T>(*i)) return false;
    out = static_cast<T>(*i);
    return true;
  }
  // 1.0 and 1e3 land here, being stored as floating point, and so do integers too large for 64
  // bits.
  return false;
}

template <class T>
bool read_int_array(const Json* v, std::vector<T>& out) {
  if (v == nullptr || !v->is_array()) return false;
  out.clear();
  out.reserve(v->size());
  for (const Json& e : *v) {
    T x{};
    // A failure leaves the earlier elements in out, so callers must drop it.
    if (!read_int(&e, x)) return false;
    out.push_back(x);
  }
  return true;
}

template <class T>
bool read_optional_int_array(const Json* v, std::optional<std::vector<T>>& out) {
  if (v == nullptr || v->is_null()) {
    out.reset();
    return true;
  }
  // Filled on the side, so out keeps its old value if an element is bad.
  std::vector<T> values;
  if (!read_int_array(v, values)) return false;
  out = std::move(values);
  return true;
}

bool read_record(const Json& j, ProtocolRange& r) {
  auto f = Fields::open(j, 2);
  return f && read_int(f->get(0, "min"), r.min) && read_int(f->get(1, "max"), r.max);
}

bool read_record(const Json& j, Hello& h) {
  auto f = Fields::open(j, 6);
  if (!f || !read_string(f->get(0, "deviceId"), h.device_id) ||
      !read_string(f->get(1, "name"), h.name) || !read_string(f->get(2, "platform"), h.platform) ||
      !read_string(f->get(3, "appVersion"), h.app_version)) {
    return false;
  }
  // Absent takes the default; null is a value of the wrong type.
  if (const Json* p = f->get(4, "protocol")) {
    if (!read_record(*p, h.protocol)) return false;
  } else {
    h.protocol = ProtocolRange{};
  }
  h.capabilities.clear();
  // Absent means no capabilities, but null or one element that is not a string refuses the whole
  // hello.
  if (const Json* c = f->get(5, "capabilities")) {
    if (!c->is_array()) return false;
    for (const Json& e : *c) {
      std::string s;
      if (!read_string(&e, s)) return false;
      h.capabilities.push_back(std::move(s));
    }
  }
  return true;
}

bool read_record(const Json& j, PairRequest& r) {
  auto f = Fields::open(j, 2);
  return f && read_string(f->get(0, "nonce"), r.nonce) && read_string(f->get(1, "proof"), r.proof);
}

// The reader does not tie x and mac to the step; on_code_start and on_code_confirm check for what
// they need.
bool read_record(const Json& j, PairCode& r) {
  auto f = Fields::open(j, 3);
  return f && read_int(f->get(0, "step"), r.step) && read_optional_string(f->get(1, "x"), r.x) &&
         read_optional_string(f->get(2, "mac"), r.mac);
}

bool read_record(const Json& j, PairAccept& r) {
  auto f = Fields::open(j, 2);
  return f && read_string(f->get(0, "deviceId"), r.device_id) &&
         read_string(f->get(1, "name"), r.name);
}

bool read_record(const Json& j, PairReject& r) {
  auto f = Fields::open(j, 1);
  return f && read_string(f->get(0, "reason"), r.reason);
}

bool read_record(const Json& j, Seq& r) {
  auto f = Fields::open(j, 1);
  return f && read_int(f->get(0, "seq"), r.seq);
}

bool read_record(const Json& j, ErrorBody& r) {
  auto f = Fields::open(j, 3);
  // "ref" must still be a string when present, but its value is not kept.
  std::optional<std::string> ref;
  r.ref.reset();
  return f && read_string(f->get(0, "code"), r.code) &&
         read_string(f->get(1, "message"), r.message) &&
         read_optional_string(f->get(2, "ref"), ref);
}

// sha256 is taken as plain text here and not compared with content.
bool read_record(const Json& j, ClipboardBody& r) {
  auto f = Fields::open(j, 7);
  return f && read_string(f->get(0, "eventId"), r.event_id) &&
         read_string(f->get(1, "origin"), r.origin) && read_int(f->get(2, "seq"), r.seq) &&
         read_string(f->get(3, "mime"), r.mime) && read_string(f->get(4, "encoding"), r.encoding) &&
         read_string(f->get(5, "content"), r.content) && read_string(f->get(6, "sha256"), r.sha256);
}

bool read_record(const Json& j, FileInfo& r) {
  auto f = Fields::open(j, 4);
  return f && read_int(f->get(0, "index"), r.index) && read_string(f->get(1, "name"), r.name) &&
         read_string(f->get(2, "mime"), r.mime) && read_int(f->get(3, "size"), r.size);
}

// An empty list of files passes. Each file is a record of its own and may use the array form too,
// such as [0,"a.txt","text/plain",12]; a bad one refuses the whole offer.
bool read_record(const Json& j, FileOffer& r) {
  auto f = Fields::open(j, 4);
  if (!f || !read_string(f->get(0, "transferId"), r.transfer_id) ||
      !read_string(f->get(1, "token"), r.token)) {
    return false;
  }
  const Json* files = f->get(2, "files");
  if (files == nullptr || !files->is_array()) return false;
  r.files.clear();
  r.files.reserve(files->size());
  for (const Json& e : *files) {
    FileInfo info;
    if (!read_record(e, info)) return false;
    r.files.push_back(std::move(info));
  }
  return read_optional_string(f->get(3, "purpose"), r.purpose);
}

bool read_record(const Json& j, TransferRef& r) {
  auto f = Fields::open(j, 1);
  return f && read_string(f->get(0, "transferId"), r.transfer_id);
}

bool read_record(const Json& j, FileReject& r) {
  auto f = Fields::open(j, 2);
  return f && read_string(f->get(0, "transferId"), r.transfer_id) &&
         read_string(f->get(1, "reason"), r.reason);
}

bool read_record(const Json& j, FileComplete& r) {
  auto f = Fields::open(j, 3);
  return f && read_string(f->get(0, "transferId"), r.transfer_id) &&
         read_bool(f->get(1, "ok"), r.ok) && read_optional_string(f->get(2, "message"), r.message);
}

// Unlike in DataReady, have and done may be missing, and none stays distinct from an empty list.
bool read_record(const Json& j, DataOpen& r) {
  auto f = Fields::open(j, 4);
  return f && read_string(f->get(0, "transferId"), r.transfer_id) &&
         read_string(f->get(1, "token"), r.token) &&
         read_optional_int_array(f->get(2, "have"), r.have) &&
         read_optional_int_array(f->get(3, "done"), r.done);
}

bool read_record(const Json& j, DataReady& r) {
  auto f = Fields::open(j, 3);
  return f && read_string(f->get(0, "transferId"), r.transfer_id) &&
         read_int_array(f->get(1, "have"), r.have) && read_int_array(f->get(2, "done"), r.done);
}

bool read_record(const Json&, Unpair&) { return true; }  // the body is never looked at

// Reads the body of kind I into the matching Message alternative.
template <std::size_t I>
std::optional<Message> read_kind(const Json& body) {
  std::variant_alternative_t<I, Message> record{};
  if (!read_record(body, record)) return std::nullopt;
  // Built by index, not by type, so kinds that share a record type still come out as different
  // messages.
  return Message(std::in_place_index<I>, std::move(record));
}

using KindReader = std::optional<Message> (*)(const Json&);

template <std::size_t... I>
constexpr std::array<KindReader, sizeof...(I)> make_readers(std::index_sequence<I...>) {
  return {&read_kind<I>...};
}

// As long as kTypeStrings, so Unrecognised, the last alternative, gets no reader.
constexpr auto kKindReaders = make_readers(std::make_index_sequence<kTypeStrings.size()>{});

// ---------------------------------------------------------------------------
// Writing body records. Optional fields that are none are left out.

void put_optional(Json& j, const char* key, const std::optional<std::string>& v) {
  if (v) j[key] = *v;
}

// nlohmann turns a brace list into an object when each element is a pair starting with a string;
// otherwise it makes an array.
Json to_json(const ProtocolRange& r) { return Json{{"min", r.min}, {"max", r.max}}; }

Json to_json(const Hello& h) {
  return Json{{"deviceId", h.device_id},         {"name", h.name},
              {"platform", h.platform},          {"appVersion", h.app_version},
              {"protocol", to_json(h.protocol)}, {"capabilities", h.capabilities}};
}

Json to_json(const PairRequest& r) { return Json{{"nonce", r.nonce}, {"proof", r.proof}}; }

Json to_json(const PairCode& r) {
  Json j{{"step", r.step}};
  put_optional(j, "x", r.x);
  put_optional(j, "mac", r.mac);
  return j;
}

Json to_json(const PairAccept& r) { return Json{{"deviceId", r.device_id}, {"name", r.name}}; }
Json to_json(const PairReject& r) { return Json{{"reason", r.reason}}; }
Json to_json(const Seq& r) { return Json{{"seq", r.seq}}; }
// A default Json would be null and write "body":null.
Json to_json(const Unpair&) { return Json::object(); }

// "ref" is never written.
Json to_json(const ErrorBody& r) { return Json{{"code", r.code}, {"message", r.message}}; }

Json to_json(const ClipboardBody& r) {
  return Json{{"eventId", r.event_id}, {"origin", r.origin},     {"seq", r.seq},
              {"mime", r.mime},        {"encoding", r.encoding}, {"content", r.content},
              {"sha256", r.sha256}};
}

Json to_json(const FileInfo& r) {
  return Json{{"index", r.index}, {"name", r.name}, {"mime", r.mime}, {"size", r.size}};
}

Json to_json(const FileOffer& r) {
  // Starts as an array so that an offer without files writes [] and not null, which read_record
  // would refuse.
  Json files = Json::array();
  for (const FileInfo& f : r.files) files.push_back(to_json(f));
  Json j{{"transferId", r.transfer_id}, {"token", r.token}, {"files", std::move(files)}};
  put_optional(j, "purpose", r.purpose);
  return j;
}

Json to_json(const TransferRef& r) { return Json{{"transferId", r.transfer_id}}; }
Json to_json(const FileReject& r) {
  return Json{{"transferId", r.transfer_id}, {"reason", r.reason}};
}

Json to_json(const FileComplete& r) {
  Json j{{"transferId", r.transfer_id}, {"ok", r.ok}};
  put_optional(j, "message", r.message);
  return j;
}

Json to_json(const DataOpen& r) {
  Json j{{"transferId", r.transfer_id}, {"token", r.token}};
  // Leaves the key out for none, while an empty list is written as [].
  if (r.have) j["have"] = *r.have;
  if (r.done) j["done"] = *r.done;
  return j;
}

Json to_json(const DataReady& r) {
  return Json{{"transferId", r.transfer_id}, {"have", r.have}, {"done", r.done}};
}

std::int64_t now_ms() {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // A clock set before 1970 gives 0, the value decoding also uses for a missing ts.
  return since_epoch.count() < 0 ? 0 : static_cast<std::int64_t>(since_epoch.count());
}

Expected<std::string, ProtocolError> encode_unchecked(const Message& message) {
  // A decoded message of unknown type cannot be sent on, as only its type text was kept.
  if (std::holds_alternative<Unrecognised>(message)) {
    return unexpected(ProtocolError::malformed("cannot encode an unknown message"));
  }
  Json body = std::visit(
      [](const auto& record) -> Json {
        // std::visit needs this lambda to compile for every alternative, and no to_json takes
        // Unrecognised.
        if constexpr (std::is_same_v<std::decay_t<decltype(record)>, Unrecognised>) {
          return Json::object();  // refused above
        } else {
          return to_json(record);
        }
      },
      message);
  // Each call draws a new id, so encoding one message twice gives two different texts.
  Json envelope{{"v", PROTOCOL_VERSION},
                {"type", type_string(message)},
                {"id", new_uuid_v4()},
                {"ts", now_ms()},
                {"body", std::move(body)}};

  std::string out;
  try {
    // Compact; ensure_ascii off, so only '"', '\' and control characters are
    // escaped. Text that is not valid UTF-8 cannot be written as JSON at all:
    // refuse it rather than send something other than what was asked.
    out = envelope.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::strict);
  } catch (const Json::type_error&) {
    return unexpected(ProtocolError::malformed("invalid UTF-8 in a text field"));
  }
  // Measured after escaping: a quote counts as two bytes and most control characters as six, so
  // text shorter than the limit can still be refused.
  if (out.size() > MAX_FRAME_LEN) return unexpected(ProtocolError::frame_too_large(out.size()));
  return out;
}

// Checks run in a fixed order, so a payload with several faults reports the first. The version
// comes before type and id, so a message from another version is reported as such even if the rest
// of its envelope differs.
Expected<Envelope, ProtocolError> decode_unchecked(std::string_view payload) {
  std::optional<Json> doc = parse_json(payload);
  if (!doc) return unexpected(ProtocolError::malformed("not JSON"));
  if (!doc->is_object()) return unexpected(ProtocolError::malformed("not an object"));
  const Json& root = *doc;

  auto v = root.find("v");
  std::uint64_t version = 0;
  // A v given as "1" or 1.0 counts as missing.
  if (v == root.end() || !read_int(&*v, version)) {
    return unexpected(ProtocolError::malformed("missing v"));
  }
  if (version != PROTOCOL_VERSION) return unexpected(ProtocolError::unsupported_version(version));

  auto type = root.find("type");
  if (type == root.end() || !type->is_string()) {
    return unexpected(ProtocolError::malformed("missing type"));
  }
  const std::string& type_text = type->get_ref<const Json::string_t&>();

  auto id = root.find("id");
  if (id == root.end() || !id->is_string()) {
    return unexpected(ProtocolError::malformed("missing id"));
  }

  Envelope env;
  // Copied, since doc and everything that type_text, body and the iterators refer to in it ends
  // with this call.
  env.id = id->get_ref<const Json::string_t&>();
  // ts is not required: a missing or unreadable one becomes 0 and the message still passes.
  if (auto ts = root.find("ts"); ts == root.end() || !read_int(&*ts, env.ts)) env.ts = 0;

  static const Json empty_body = Json::object();
  auto body_it = root.find("body");
  // A missing body is read as {}: enough for unpair, while hello still fails because its deviceId
  // is required. A body of null is not replaced, and the readers that open it refuse it.
  const Json& body = body_it == root.end() ? empty_body : *body_it;

  for (std::size_t i = 0; i < kTypeStrings.size(); ++i) {
    if (kTypeStrings[i] != type_text) continue;
    std::optional<Message> message = kKindReaders[i](body);
    if (!message) return unexpected(ProtocolError::malformed("bad " + type_text + " body"));
    env.message = std::move(*message);
    return env;
  }
  // An unknown type is no error: the caller gets its name and the envelope's id and can decide
  // what to do.
  env.message = Unrecognised{type_text};
  return env;
}

}  // namespace

std::string_view type_string(MessageKind kind) {
  // Unrecognised, and any value past the table, gives an empty view.
  const auto i = static_cast<std::size_t>(kind);
  return i < kTypeStrings.size() ? kTypeStrings[i] : std::string_view{};
}

std::string_view type_string(const Message& m) {
  // This view points into m and is valid only as long as m lives; those from the table are static.
  if (const auto* u = std::get_if<Unrecognised>(&m)) return u->type;
  return type_string(kind_of(m));
}

ProtocolError ProtocolError::malformed(std::string reason) {
  return ProtocolError{Kind::Malformed, std::move(reason), 0};
}

// value holds the version here and the byte count in frame_too_large; text picks its wording by
// kind.
ProtocolError ProtocolError::unsupported_version(std::uint64_t v) {
  return ProtocolError{Kind::UnsupportedVersion, {}, v};
}

ProtocolError ProtocolError::frame_too_large(std::uint64_t length) {
  return ProtocolError{Kind::FrameTooLarge, {}, length};
}

std::string ProtocolError::text() const {
  switch (kind) {
    case Kind::Malformed:
      return "malformed message: " + reason;
    case Kind::UnsupportedVersion:
      return "unsupported protocol version " + std::to_string(value);
    case Kind::FrameTooLarge:
      return "frame too large: " + std::to_string(value) + " bytes";
  }
  return {};
}

Expected<std::string, ProtocolError> encode_message(const Message& message) {
  // Only allocation can fail past the checks in encode_unchecked.
  try {
    return encode_unchecked(message);
  } catch (...) {
    return unexpected(ProtocolError::malformed("out of memory"));
  }
}

Expected<Envelope, ProtocolError> decode_message(std::string_view payload) {
  // The parser reports errors through the builder, and the readers check
  // every type before access; what is left is running out of memory while
  // building the document.
  try {
    return decode_unchecked(payload);
  } catch (...) {
    return unexpected(ProtocolError::malformed("not JSON"));
  }
}

Expected<Envelope, ProtocolError> decode_message(std::span<const std::uint8_t> payload) {
  // A view of the same bytes without a copy; the envelope owns its strings, so payload may go once
  // this returns.
  return decode_message(
      std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

}  // namespace tavo
