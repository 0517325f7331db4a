// What the Transfers page and the offer banners show: sizes, percentages,
// state labels, a row's buttons, and which rows of a long list are in view.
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
#include <string>
#include <string_view>
#include <vector>

#include "tavo/transfer_info.hpp"
#include "ui/text.hpp"

namespace tavo::app::ui {

// ---- Transfers page and offer banners --------------------------------------

// "1023 B", "2 KB" (no decimals), "1.5 MB" (one), "1.25 GB" (two); 1024-based,
// rounded to nearest.
std::string format_size(std::uint64_t bytes);

// sent × 100 ÷ total, rounded down; 0 when the total is 0, at most 100.
int transfer_percent(std::uint64_t sent, std::uint64_t total);
// sent ÷ total for the progress bar, within [0, 1]; 0 when the total is 0.
float transfer_fraction(std::uint64_t sent, std::uint64_t total);

// Completed, Declined, Cancelled or Failed.
bool is_finished(TransferState state);
// Sending, Receiving and Interrupted rows show a progress bar.
bool shows_progress(TransferState state);

struct StateLabel {
  std::string text;
  Tone tone;
  bool operator==(const StateLabel&) const = default;
};
// "Waiting for answer", "Sending · 42%", "Failed: …" and the rest.
StateLabel state_label(const TransferInfo& transfer);

// The buttons of a row, in the order they are listed.
enum class TransferAction : std::uint8_t { Accept, Decline, Cancel, Dismiss, ShowInFolder, Open };
std::vector<TransferAction> transfer_actions(const TransferInfo& transfer);
std::string_view action_label(TransferAction action);
ButtonStyle action_style(TransferAction action);

// The backend's list (oldest first) as the page lists it: newest first.
std::vector<TransferInfo> transfers_newest_first(const std::vector<TransferInfo>& transfers);
// "Clear history" is offered only when something is finished.
bool any_finished(const std::vector<TransferInfo>& transfers);

// A row's first line: the file names joined with ", ".
std::string transfer_names(const TransferInfo& transfer);
// A row's second line: "To " or "From " the peer, " · ", the total size.
std::string transfer_detail(const TransferInfo& transfer);

// The banner title: "<peer> wants to send you “<name>”" (the name cut to
// 40 characters) or "<peer> wants to send you N files".
std::string offer_title(const TransferInfo& offer);
// The banner's second line: the total size, " · saves to ", the folder.
std::string offer_detail(const TransferInfo& offer, const std::filesystem::path& save_dir,
                         const std::filesystem::path& home);

// ---- Long transfer lists ---------------------------------------------------

// A transfer row's height in logical pixels: 88, taller for the rows that
// show a progress bar.
inline constexpr float kTransferRowHeight = 88;
inline constexpr float kTransferProgressRowHeight = 112;
float transfer_row_height(TransferState state);

// Rows of varying heights stacked from 0, row i ending at ends[i] (never
// decreasing): the rows [first, last) that overlap [top, bottom), widened by
// `margin` rows on each side so keyboard navigation finds the next row
// before it scrolls into view. Empty (first == last) for no rows.
struct RowSpan {
  std::size_t first = 0;
  std::size_t last = 0;
  bool operator==(const RowSpan&) const = default;
};
RowSpan rows_in_view(const std::vector<float>& ends, float top, float bottom, std::size_t margin);

}  // namespace tavo::app::ui
