/*
 * Turns a TransferInfo into what its row or offer banner displays: size, progress, state label,
 * buttons and height, and works out which rows of a long list need drawing. The transfer's state
 * drives most choices, with direction separating incoming offers and files from outgoing ones.
 * is_finished and shows_progress are the shared tests, so buttons, the finished check and row
 * heights follow the same grouping of states. Row heights, summed by the caller into end
 * positions, are what rows_in_view searches.
 */
#include "ui/view_transfers.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "tavo/utf8.hpp"

namespace tavo::app::ui {

// ---- Transfers page and offer banners --------------------------------------

namespace {

// `value` with `decimals` decimals, halves rounded away from zero (printf
// would round 2.5 to "2").
std::string fixed(double value, int decimals) {
  double scale = 1;
  for (int i = 0; i < decimals; ++i) scale *= 10;
  // Rounding happens here, so snprintf merely prints the result: 1.25 with one decimal becomes
  // 12.5, then 13, then "1.3".
  const double rounded = std::round(value * scale) / scale;
  // Ample for format_size: the largest 64-bit count prints as "17179869184.00", 14 characters.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, rounded);
  return buf;
}

}  // namespace

std::string format_size(std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1024;
  constexpr std::uint64_t kMiB = kKiB * 1024;
  constexpr std::uint64_t kGiB = kMiB * 1024;
  const auto n = static_cast<double>(bytes);
  if (bytes < kKiB) return std::to_string(bytes) + " B";
  // The unit is picked from the exact byte count, before rounding. 1536 bytes are 1.5 KB and show
  // as "2 KB"; 1048575 bytes are still below 1 MB and show as "1024 KB".
  if (bytes < kMiB) return fixed(n / kKiB, 0) + " KB";
  if (bytes < kGiB) return fixed(n / kMiB, 1) + " MB";
  return fixed(n / kGiB, 2) + " GB";
}

int transfer_percent(std::uint64_t sent, std::uint64_t total) {
  if (total == 0) return 0;
  // 128 bits: sent × 100 overflows 64 for files past 184 PB.
  const auto percent = static_cast<unsigned __int128>(std::min(sent, total)) * 100 / total;
  // Capping sent at total keeps the quotient within 0 to 100, so it fits an int. Division
  // truncates, so 999 of 1000 bytes gives 99, and 100 appears only once everything is sent.
  return static_cast<int>(percent);
}

float transfer_fraction(std::uint64_t sent, std::uint64_t total) {
  if (total == 0) return 0.0f;
  // Divides as double because a float holds just 24 significant bits, and narrows afterwards. The
  // narrowing can round up to 1.0 slightly before the end, while transfer_percent still says 99.
  return static_cast<float>(static_cast<double>(std::min(sent, total)) / static_cast<double>(total));
}

bool is_finished(TransferState state) { return is_final(state); }

bool shows_progress(TransferState state) {
  return state == TransferState::Sending || state == TransferState::Receiving ||
         state == TransferState::Interrupted;
}

StateLabel state_label(const TransferInfo& t) {
  // Computed for each state, even those that don't show it; a total of 0 is fine because
  // transfer_percent returns 0 for it.
  const std::string percent = std::to_string(transfer_percent(t.sent_bytes, t.total_bytes)) + "%";
  switch (t.state) {
    case TransferState::Offered:
      if (t.direction == Direction::Incoming) return {"Wants to send you this", Tone::Secondary};
      return {"Waiting for answer", Tone::Secondary};
    case TransferState::Sending:
      return {"Sending · " + percent, Tone::Accent};
    case TransferState::Receiving:
      return {"Receiving · " + percent, Tone::Accent};
    case TransferState::Interrupted:
      return {"Reconnecting…", Tone::Secondary};
    case TransferState::Completed:
      return {"Done", Tone::Success};
    case TransferState::Declined:
      return {"Declined", Tone::Secondary};
    case TransferState::Cancelled:
      return {"Cancelled", Tone::Secondary};
    case TransferState::Failed:
      return {"Failed: " + t.reason, Tone::Danger};
  }
  // Reached only for a value outside the cases above. Without a default label, compilers can warn
  // when a new state is not handled.
  return {"", Tone::Secondary};
}

std::vector<TransferAction> transfer_actions(const TransferInfo& t) {
  using enum TransferAction;
  // Has to come before the next test, which would give an incoming offer just Cancel. An outgoing
  // offer does fall through to Cancel.
  if (t.state == TransferState::Offered && t.direction == Direction::Incoming) return {Accept, Decline};
  if (!is_finished(t.state)) return {Cancel};
  // Both file buttons need a saved path, so a completed transfer without one, like an outgoing
  // one, gets only Dismiss.
  if (t.state == TransferState::Completed && t.direction == Direction::Incoming && !t.saved_paths.empty()) {
    return {Dismiss, ShowInFolder, Open};
  }
  return {Dismiss};
}

std::string_view action_label(TransferAction action) {
  switch (action) {
    case TransferAction::Accept: return "Accept";
    case TransferAction::Decline: return "Decline";
    case TransferAction::Cancel: return "Cancel";
    case TransferAction::Dismiss: return "Dismiss";
    case TransferAction::ShowInFolder: return "Show in folder";
    case TransferAction::Open: return "Open";
  }
  return "";
}

ButtonStyle action_style(TransferAction action) {
  switch (action) {
    case TransferAction::Accept: return ButtonStyle::Primary;
    case TransferAction::Decline:
    case TransferAction::Dismiss: return ButtonStyle::Quiet;
    case TransferAction::Cancel:
    case TransferAction::ShowInFolder:
    case TransferAction::Open: return ButtonStyle::Secondary;
  }
  return ButtonStyle::Secondary;
}

std::vector<TransferInfo> transfers_newest_first(const std::vector<TransferInfo>& transfers) {
  // Reverses the given order without looking at times, so it relies on the input being oldest
  // first.
  return {transfers.rbegin(), transfers.rend()};
}

bool any_finished(const std::vector<TransferInfo>& transfers) {
  return std::any_of(transfers.begin(), transfers.end(),
                     [](const TransferInfo& t) { return is_finished(t.state); });
}

std::string transfer_names(const TransferInfo& t) {
  std::string out;
  for (const auto& name : t.names) {
    // Tests the text so far, not the position, so empty names at the front add no separator: ""
    // and "a.txt" give "a.txt".
    if (!out.empty()) out += ", ";
    out += name;
  }
  return repair_utf8(out);
}

std::string transfer_detail(const TransferInfo& t) {
  std::string out = t.direction == Direction::Outgoing ? "To " : "From ";
  out += repair_utf8(t.peer_name);
  out += " · ";
  out += format_size(t.total_bytes);
  return out;
}

std::string offer_title(const TransferInfo& offer) {
  std::string out = repair_utf8(offer.peer_name) + " wants to send you ";
  // Exactly one name makes front() valid; an empty list takes the other branch and reads "0
  // files".
  if (offer.names.size() == 1) {
    out += "“" + truncate_chars(offer.names.front(), 40) + "”";
  } else {
    out += std::to_string(offer.names.size()) + " files";
  }
  return out;
}

std::string offer_detail(const TransferInfo& offer, const std::filesystem::path& save_dir,
                         const std::filesystem::path& home) {
  return format_size(offer.total_bytes) + " · saves to " + display_path(save_dir, home);
}

// ---- Long transfer lists ---------------------------------------------------

float transfer_row_height(TransferState state) {
  return shows_progress(state) ? kTransferProgressRowHeight : kTransferRowHeight;
}

RowSpan rows_in_view(const std::vector<float>& ends, float top, float bottom, std::size_t margin) {
  // The first row ending below `top`, and the first row starting at or
  // below `bottom` (row i starts where row i - 1 ends).
  const auto first = static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), top) - ends.begin());
  // With ends 88, 200, 288, top 88 and bottom 200, first is 1, since row 0 ends exactly at top and
  // is left out. last is found as 1, the row reaching bottom, and the next step raises it to 2,
  // giving rows [1, 2).
  auto last = static_cast<std::size_t>(std::lower_bound(ends.begin(), ends.end(), bottom) - ends.begin());
  // The row that reaches `bottom`, when it starts above it.
  if (last < ends.size() && (last == 0 ? 0.0f : ends[last - 1]) < bottom) ++last;
  // Keeps the span from running backwards when bottom lies above top.
  last = std::max(last, first);
  // The comparison prevents the unsigned subtraction from wrapping below zero. In the example
  // above, a margin of 1 widens [1, 2) to [0, 3).
  return {first > margin ? first - margin : 0, std::min(ends.size(), last + margin)};
}

}  // namespace tavo::app::ui
