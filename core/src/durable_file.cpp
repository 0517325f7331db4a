#include "tavo/durable_file.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_set>
#include <utility>
#include <vector>

#include "os.hpp"
#include "tavo/utf8.hpp"

namespace tavo {
namespace {

// Reads the file in pieces of this size once it turns out longer than it
// said it was.
constexpr std::size_t kReadPiece = 64 * 1024;

// Builds the document from the parser's events, refusing a key given twice
// in one object and nesting deeper than kMaxFileJsonDepth.
class StrictBuilder {
 public:
  using Json = nlohmann::json;
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit StrictBuilder(Json& root) : dom_(root, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t n) {
    if (!enter()) return false;
    keys_.emplace_back();
    return dom_.start_object(n);
  }
  bool key(string_t& k) {
    if (!keys_.back().insert(k).second) return false;
    return dom_.key(k);
  }
  bool end_object() {
    --depth_;
    keys_.pop_back();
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
  bool enter() { return ++depth_ <= kMaxFileJsonDepth; }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::vector<std::unordered_set<std::string>> keys_;  // one per open object
  std::size_t depth_ = 0;
};

}  // namespace

std::string ReadError::text() const {
  switch (kind) {
    case Kind::Missing: return "no such file";
    case Kind::NotRegular: return "not a regular file";
    case Kind::TooLarge: return "larger than " + std::to_string(limit) + " bytes";
    case Kind::Unreadable: break;
  }
  return code.message();
}

Expected<std::string, ReadError> read_file_bounded(const std::filesystem::path& path, std::size_t max_size) {
  auto opened = os::open_regular_for_reading(path);
  if (!opened) {
    const std::error_code ec = opened.error();
    // A file under a file cannot exist either.
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
      return unexpected(ReadError{ReadError::Kind::Missing, ec});
    }
    if (ec == std::errc::invalid_argument) return unexpected(ReadError{ReadError::Kind::NotRegular, ec});
    return unexpected(ReadError{ReadError::Kind::Unreadable, ec});
  }
  struct Closer {
    os::FileHandle file;
    ~Closer() { os::close_file(file); }
  } closer{opened->file};
  const ReadError too_large{ReadError::Kind::TooLarge, std::make_error_code(std::errc::file_too_large), max_size};
  if (opened->size < 0 || static_cast<std::uint64_t>(opened->size) > max_size) return unexpected(too_large);
  try {
    // One byte more than the limit is enough to tell a file that grew.
    std::string out(static_cast<std::size_t>(opened->size) + 1, '\0');
    std::size_t got = 0;
    for (;;) {
      if (got == out.size()) {
        if (got > max_size) return unexpected(too_large);
        out.resize(std::min(out.size() + kReadPiece, max_size + 1));
      }
      auto n = os::read_at(opened->file,
                           std::span(reinterpret_cast<std::uint8_t*>(out.data()) + got, out.size() - got),
                           static_cast<std::int64_t>(got));
      if (!n) return unexpected(ReadError{ReadError::Kind::Unreadable, n.error()});
      if (*n == 0) break;
      got += *n;
    }
    if (got > max_size) return unexpected(too_large);
    out.resize(got);
    return out;
  } catch (const std::bad_alloc&) {
    return unexpected(ReadError{ReadError::Kind::Unreadable, std::make_error_code(std::errc::not_enough_memory)});
  }
}

Expected<void, std::error_code> replace_file_durably(const std::filesystem::path& path,
                                                     std::span<const std::uint8_t> bytes, unsigned mode) {
  try {
    // A link is saved through: the file it leads to is replaced, so the
    // user's link (to a synced folder, say) stays a link.
    auto target = os::follow_links(path);
    if (!target) return unexpected(target.error());
    auto kind = os::node_kind(*target);
    if (!kind) return unexpected(kind.error());
    // Renaming over a device or a FIFO would replace something that is not
    // ours to replace.
    if (*kind != os::NodeKind::Regular && *kind != os::NodeKind::Missing) {
      return unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    // The same name every time ("trusted.tmp" for "trusted.json"), so one
    // left by a crash is reused rather than piling up; it is truncated and
    // given `mode`, and a link in its place is not followed.
    std::filesystem::path temp = *target;
    temp.replace_extension(".tmp");
    if (auto written = os::write_file_durably(temp, bytes, mode, /*exclusive=*/false); !written) return written;
    if (const std::error_code renamed = os::rename_replacing(temp, *target)) {
      os::remove_file(temp);
      return unexpected(renamed);
    }
    os::sync_directory(target->parent_path());
    return {};
  } catch (const std::bad_alloc&) {
    return unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
}

Expected<void, std::error_code> replace_file_durably(const std::filesystem::path& path, std::string_view bytes,
                                                     unsigned mode) {
  return replace_file_durably(path, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                              mode);
}

std::filesystem::path damaged_copy_path(const std::filesystem::path& path) {
  std::filesystem::path kept = path;
  kept += kDamagedSuffix;
  return kept;
}

Expected<void, std::error_code> keep_damaged_file(const std::filesystem::path& path) {
  const std::error_code moved = os::rename_replacing(path, damaged_copy_path(path));
  if (moved && moved != std::errc::no_such_file_or_directory) return unexpected(moved);
  os::sync_directory(path.parent_path());
  return {};
}

Expected<void, std::error_code> create_folders(const std::filesystem::path& folder, unsigned mode) {
  return os::create_folders(folder, mode);
}

std::optional<nlohmann::json> parse_json_strictly(std::string_view text) {
  // The parser takes a NUL byte for the end of the input, which would let
  // anything after it through; a raw NUL is never valid JSON anyway.
  if (text.find('\0') != std::string_view::npos || !is_valid_utf8(text)) return std::nullopt;
  try {
    nlohmann::json root;
    StrictBuilder builder(root);
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &builder)) return std::nullopt;
    return root;
  } catch (...) {  // out of memory, or anything the parser might throw
    return std::nullopt;
  }
}

}  // namespace tavo
