// Texts as the window shows them: counted, cut and lower-cased by character,
// paths written with "~", and the tones they are drawn in.
//
// Like every view_*.hpp, this is pure functions of their arguments (no
// toolkit, no backend calls, no clock of its own), tested without a window;
// the drawing code only draws what they return.
//
// Thread safety: all functions are reentrant; none keeps state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace tavo::app::ui {

// ---- Text ------------------------------------------------------------------

inline constexpr char kEllipsis[] = "…";

// The number of characters (Unicode scalar values) in `text`; each
// ill-formed UTF-8 subpart counts as one.
std::size_t char_count(std::string_view text);

// `text` when it has at most `max_chars` characters, else its first
// max_chars - 1 characters and "…". Cuts only between characters; ill-formed
// UTF-8 comes back repaired. REQUIRES: max_chars >= 1.
std::string truncate_chars(std::string_view text, std::size_t max_chars);

// The longest form of `text` that fits `max_width`: `text` itself, or a
// prefix cut between characters followed by "…" (just "…" when nothing
// more fits). `width` measures a UTF-8 text in the toolkit's units.
std::string truncate_to_width(std::string_view text, float max_width,
                              const std::function<float(std::string_view)>& width);

// `text` lower-cased character by character (simple case mapping), for
// sorting names.
std::string lower_case(std::string_view text);

// A path as people read it: `home` at its start (as whole components)
// written "~"; other paths as they are. Ill-formed UTF-8 is repaired.
std::string display_path(const std::filesystem::path& path, const std::filesystem::path& home);

// ---- How texts and buttons are drawn ---------------------------------------

enum class Tone : std::uint8_t { Primary, Secondary, Tertiary, Accent, Success, ConnectedText, Danger };
enum class ButtonStyle : std::uint8_t { Primary, Secondary, Quiet, Danger };

}  // namespace tavo::app::ui
