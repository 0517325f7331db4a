// The debug trace (TAVO_DEBUG_LOG): one line per core event.
#include <cstdio>
#include <string>
#include <type_traits>

#include "backend/backend.hpp"
#include "tavo/utf8.hpp"

namespace tavo::app {

namespace {

// Both limits count decoded characters, not bytes, and apply before escaping: 40 newlines in a
// clipboard item still print as 160 characters.
constexpr std::size_t kClipboardTraceChars = 40;
constexpr std::size_t kOtherTraceChars = 60;

// The first `n` characters of `text` (invalid UTF-8 repaired).
std::string first_chars(std::string_view text, std::size_t n) {
  // Cutting the decoded form cannot split a multi-byte character.
  std::u32string chars = decode_utf8_lossy(text);
  if (chars.size() > n) chars.resize(n);
  return encode_utf8(chars);
}

// Control characters as \xNN: text from the network must not start lines of
// its own or drive the terminal.
std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where plain `char` is signed, bytes from 0x80 up are negative and would pass the `< 0x20`
    // test, so every non-ASCII character would be escaped.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) {
      // Room for the backslash, the x, two hex digits and the terminating zero: a newline becomes
      // `\x0a`.
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", b);
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

// Quotes inside the text are not escaped, so the result is for reading, not parsing.
std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::string transfer_summary(const TransferInfo& info) {
  std::string s = "transfer " + std::string(direction_name(info.direction)) + " " +
                  std::string(state_name(info.state));
  if (info.state == TransferState::Failed) s += "(" + info.reason + ")";
  return s;
}

// The variant name with its fields, for the events without a summary of
// their own.
std::string debug_form(const Event& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, event::Listening>) {
          return "Listening(port: " + std::to_string(e.port) + ")";
        } else if constexpr (std::is_same_v<E, event::Unpaired>) {
          return "Unpaired(device_id: " + in_quotes(e.device_id) + ")";
        } else if constexpr (std::is_same_v<E, event::Problem>) {
          return "Problem(text: " + in_quotes(e.text) + ")";
        } else if constexpr (std::is_same_v<E, event::PeerDisconnected>) {
          return "PeerDisconnected(device_id: " + in_quotes(e.device_id) + ")";
        } else {
          // An event type not named above still compiles and prints only this word.
          return "Event";
        }
      },
      event);
}

}  // namespace

// Builds the text by event type, then cleans the whole of it in one place, so peer names and
// failure reasons are covered as well as clipboard text. Repair comes before escaping.
std::string event_summary(const Event& event) {
  std::string s;
  if (const auto* c = std::get_if<event::PeerConnected>(&event)) {
    s = "connected " + c->hello.name;
  } else if (std::holds_alternative<event::PeerDisconnected>(event)) {
    s = "disconnected";
  } else if (const auto* p = std::get_if<event::Paired>(&event)) {
    s = "paired " + p->hello.name;
  } else if (const auto* clip = std::get_if<event::Clipboard>(&event)) {
    s = "clipboard " + first_chars(clip->body.content, kClipboardTraceChars);
  } else if (const auto* t = std::get_if<event::Transfer>(&event)) {
    s = transfer_summary(t->info);
  } else {
    // The limit covers the field names too. `Problem(text: "` takes 15 of the 60 characters, so a
    // problem text over 43 characters loses at least the closing parenthesis.
    s = first_chars(debug_form(event), kOtherTraceChars);
  }
  return escape_controls(repair_utf8(s));
}

void Backend::trace(const Event& event) {
  // Returns before the summary is built, so events cost no formatting when the trace is off.
  if (!debug_log_) return;
  // This newline is added after escaping, so it is the only one in the line. A sink, when given,
  // receives it too and replaces stderr.
  const std::string line = "EVENT " + event_summary(event) + "\n";
  if (trace_sink_) {
    trace_sink_(line);
  } else {
    std::fputs(line.c_str(), stderr);
  }
}

}  // namespace tavo::app
