/*
 * Draws the list of transfers and the banners for incoming offers. Both read the window's view of
 * the backend's state and send the user's choices back to the backend by transfer id, or to the
 * desktop opener for saved files. Row texts and row ends are kept in the window state between
 * frames. Both entry points set item spacing to zero, because rows and banners are placed by
 * adding up exact heights.
 */
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/opener.hpp"
#include "ui/components.hpp"
#include "ui/page_text.hpp"
#include "ui/pages.hpp"
#include "ui/theme.hpp"
#include "ui/view_transfers.hpp"

namespace tavo::app::ui {
namespace {

using theme::px;

constexpr ImU32 kBannerFill = theme::rgb(0x0F1E38);
constexpr ImU32 kBannerBorder = theme::rgb(0x26548C);
// These measures are logical units and go through px() before they meet screen coordinates.
constexpr float kBannerPadX = 18;
constexpr float kBannerPadY = 12;
constexpr float kBannerGap = 16;
constexpr float kActionHeight = 36;
constexpr float kActionGap = 8;
constexpr float kRowTop = 14;
constexpr float kProgressHeight = 6;

float button_width(std::string_view label) {
  // Measured with ImGui's current font, not a SizedFont, so call it with the font the buttons are
  // drawn in.
  return ImGui::CalcTextSize(label.data(), label.data() + label.size()).x + 2 * px(theme::kButtonPadX);
}

// The width of a row of buttons, kActionGap apart.
template <class Labels>
float buttons_width(const Labels& labels) {
  float w = 0;
  for (const auto& label : labels) w += button_width(label);
  // Gaps lie only between buttons, so three labels add two. Raising the count to at least 1 keeps
  // the unsigned subtraction from wrapping when there are no labels.
  return w + px(kActionGap) * static_cast<float>(std::max<std::size_t>(std::size(labels), 1) - 1);
}

// Accept, decline, cancel and dismiss go to the backend with the transfer's id. The two file
// actions use only the first saved path: without an opener they set a status message, and with no
// saved path they do nothing.
void run_action(PageContext& ctx, TransferAction action, const TransferInfo& t) {
  switch (action) {
    case TransferAction::Accept: ctx.backend.accept_offer(t.id); break;
    case TransferAction::Decline: ctx.backend.decline_offer(t.id); break;
    case TransferAction::Cancel: ctx.backend.cancel_transfer(t.id); break;
    case TransferAction::Dismiss: ctx.backend.dismiss_transfer(t.id); break;
    case TransferAction::ShowInFolder:
      if (ctx.opener == nullptr) {
        ctx.backend.set_status(kNoFileManager);
      } else if (!t.saved_paths.empty()) {
        ctx.opener->reveal(t.saved_paths.front());
      }
      break;
    case TransferAction::Open:
      if (ctx.opener == nullptr) {
        ctx.backend.set_status(kNoFileOpener);
      } else if (!t.saved_paths.empty()) {
        ctx.opener->open_file(t.saved_paths.front());
      }
      break;
  }
}

// The row's texts and buttons, rebuilt only when the transfer moved on or
// the row's width changed.
const TransferRowTexts& row_texts(WindowState& state, const TransferInfo& t, float row_width) {
  // Looks the entry up by transfer id, adding one on first sight; `built` tells a filled entry
  // from a new one. The returned reference lasts until the cache is cleared, which draw_list does
  // only after its rows are drawn.
  TransferRowTexts& r = state.transfer_texts[t.id];
  // These fields are the whole cache key. A text or action that comes to depend on another field
  // of the transfer needs that field here too, or the row keeps showing the old one.
  if (r.built && r.state == t.state && r.sent == t.sent_bytes && r.saved == t.saved_paths.size() &&
      r.row_width == row_width) {
    return r;
  }
  r.built = true;
  r.state = t.state;
  r.sent = t.sent_bytes;
  r.saved = t.saved_paths.size();
  r.row_width = row_width;
  r.actions = transfer_actions(t);
  r.actions_width = 0;
  for (const TransferAction a : r.actions) r.actions_width += button_width(action_label(a));
  r.actions_width += px(kActionGap) * static_cast<float>(std::max<std::size_t>(r.actions.size(), 1) - 1);
  // What the buttons leave, less a 16-unit gap: at scale 1, a 600-wide row with 200 of buttons
  // gives 600 - 200 - 16 = 384. The floor of 40 keeps the width positive in a narrow window.
  r.text_width = std::max(row_width - r.actions_width - px(16), px(40));
  const SizedFont title = sized_font(theme::Face::Semibold, 17);
  const SizedFont small = sized_font(theme::Face::Regular, 14);
  r.names = fit_width(title, transfer_names(t), r.text_width);
  r.detail = fit_width(small, transfer_detail(t), r.text_width);
  r.label = state_label(t);
  r.label.text = fit_width(small, r.label.text, r.text_width);
  return r;
}

void draw_row(PageContext& ctx, const TransferInfo& t, float width, float height) {
  // Rows repeat the same button labels, so the transfer's id keeps their ImGui ids apart.
  ImGui::PushID(t.id.c_str());
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImDrawList* list = ImGui::GetWindowDrawList();
  const TransferRowTexts& texts = row_texts(ctx.state, t, width);
  const float text_width = texts.text_width;
  const float actions_width = texts.actions_width;

  const SizedFont title = sized_font(theme::Face::Semibold, 17);
  const SizedFont small = sized_font(theme::Face::Regular, 14);
  float y = p.y + px(kRowTop);
  draw_text(list, title, ImVec2(p.x, y), theme::kTextPrimary, texts.names);
  y += title.size * 1.2f + px(4);
  draw_text(list, small, ImVec2(p.x, y), theme::kTextSecondary, texts.detail);
  y += small.size * 1.2f + px(4);
  draw_text(list, small, ImVec2(p.x, y), tone_colour(texts.label.tone), texts.label.text);
  if (shows_progress(t.state)) {
    y += small.size * 1.2f + px(8);
    const float radius = px(kProgressHeight) / 2;
    const ImVec2 bar_end(p.x + text_width, y + px(kProgressHeight));
    list->AddRectFilled(ImVec2(p.x, y), bar_end, theme::kSelectedFill, radius);
    const float filled = text_width * transfer_fraction(t.sent_bytes, t.total_bytes);
    // A fill narrower than one pixel is left out, so a transfer that has barely begun shows just
    // the track.
    if (filled >= 1.0f) {
      list->AddRectFilled(ImVec2(p.x, y), ImVec2(p.x + filled, bar_end.y), theme::kAccent, radius);
    }
  }

  // Starts the buttons so that the last one ends at the row's right edge; this works because
  // actions_width counted the same labels and gaps as the loop below.
  float x = p.x + width - actions_width;
  const float button_y = p.y + (height - px(kActionHeight)) / 2;
  for (const TransferAction a : texts.actions) {
    const std::string_view label = action_label(a);
    const float w = button_width(label);
    ImGui::SetCursorScreenPos(ImVec2(x, button_y));
    // The labels are literals, so their data ends in a null.
    if (styled_button(action_style(a), label.data(), ImVec2(w, px(kActionHeight)))) run_action(ctx, a, t);
    x += w + px(kActionGap);
  }
  // The buttons moved the cursor, so it returns to the row's corner and one item claims the full
  // height. The next row then starts where the row ends say it should.
  ImGui::SetCursorScreenPos(p);
  ImGui::Dummy(ImVec2(width, height));
  ImGui::PopID();
}

// One row per transfer, newest first; only the rows in view (and one on
// each side, for keyboard navigation) are built, the rest is space.
void draw_list(PageContext& ctx) {
  const std::vector<TransferInfo>& transfers = ctx.state.views.state.transfers;
  const std::size_t n = transfers.size();
  // Reads the vector backwards: with three transfers, shown rows 0, 1 and 2 are entries 2, 1 and
  // 0.
  const auto at = [&](std::size_t shown) -> const TransferInfo& { return transfers[n - 1 - shown]; };

  std::vector<float>& ends = ctx.state.transfer_row_ends;
  ends.clear();
  float bottom = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) bottom += 1;  // the separator above the row
    // Each end includes the separator above its row but not the one below: rows of 80 and 100
    // pixels end at 80 and 181. The height must be the one draw_row gets further down, or the
    // space for skipped rows no longer matches.
    bottom += px(transfer_row_height(at(i).state));
    ends.push_back(bottom);
  }

  begin_card("##transfers");
  const float width = ImGui::CalcItemWidth();
  const float top = ImGui::GetCursorScreenPos().y;
  const ImRect clip = ImGui::GetCurrentWindow()->ClipRect;
  // Subtracting `top` turns the screen clip into distances from the list's start, the measure
  // `ends` uses. With the list scrolled to -300 and the clip starting at 100, the view begins 400
  // pixels into the list.
  const RowSpan span = rows_in_view(ends, clip.Min.y - top, clip.Max.y - top, 1);
  if (span.first > 0) ImGui::Dummy(ImVec2(0, ends[span.first - 1]));
  for (std::size_t i = span.first; i < span.last; ++i) {
    if (i > 0) card_separator();
    draw_row(ctx, at(i), width, px(transfer_row_height(at(i).state)));
  }
  if (span.last < n) {
    // Stands in for the rows below the span, separators included, so the scroll range stays that
    // of the full list. If no row was built, it is the whole height.
    ImGui::Dummy(ImVec2(0, ends.back() - (span.last > 0 ? ends[span.last - 1] : 0)));
  }
  end_card();

  // Texts of transfers that left the list are let go now and then.
  if (ctx.state.transfer_texts.size() > 2 * (span.last - span.first) + 64) ctx.state.transfer_texts.clear();
}

void draw_empty() {
  const float width = ImGui::GetContentRegionAvail().x;
  ImGui::Dummy(ImVec2(0, px(56)));
  const auto centred = [width](const SizedFont& f, ImU32 colour, std::string_view text) {
    const ImVec2 start = ImGui::GetCursorScreenPos();
    // Measured with the same wrap width it is drawn with, so a text that wraps is centred by its
    // widest line.
    const float w = text_size(f, text, width).x;
    ImGui::SetCursorScreenPos(ImVec2(start.x + std::max(0.0f, (width - w) / 2), start.y));
    text_item(f, colour, text, width);
  };
  centred(sized_font(theme::Face::Semibold, 21), theme::kTextPrimary, "No transfers yet");
  ImGui::Dummy(ImVec2(0, px(6)));
  centred(sized_font(theme::Face::Regular, 16), theme::kTextSecondary,
          "Files you send or receive show up here, with progress.");
}

void draw_banner(PageContext& ctx, const TransferInfo& offer, const std::filesystem::path& save_dir,
                 const std::filesystem::path& home) {
  // Every banner has an Accept and a Decline button; the offer's id keeps them distinct.
  ImGui::PushID(offer.id.c_str());
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  const SizedFont title = sized_font(theme::Face::Semibold, 17);
  const SizedFont small = sized_font(theme::Face::Regular, 14);
  const float text_height = title.size * 1.2f + px(4) + small.size * 1.2f;
  // The taller of texts and buttons sets the height. At scale 1, with fonts of 17 and 14 pixels,
  // the texts take 20.4 + 4 + 16.8 = 41.2, more than the 36 of a button, so the banner is 41.2 +
  // 24 = 65.2 high.
  const float height = std::max(text_height, px(kActionHeight)) + 2 * px(kBannerPadY);

  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 max(p.x + width, p.y + height);
  // The draw list paints in order, so the fill and border must come before the texts and buttons.
  list->AddRectFilled(p, max, kBannerFill, px(theme::kCardRounding));
  list->AddRect(p, max, kBannerBorder, px(theme::kCardRounding), 0, 1.0f);

  const char* const labels[] = {"Accept", "Decline"};
  const float actions_width = buttons_width(labels);
  const float text_width = std::max(width - 2 * px(kBannerPadX) - actions_width - px(16), px(40));
  const float text_x = p.x + px(kBannerPadX);
  const float text_y = p.y + (height - text_height) / 2;
  draw_fitted(list, title, ImVec2(text_x, text_y), theme::kTextPrimary, offer_title(offer), text_width);
  draw_fitted(list, small, ImVec2(text_x, text_y + title.size * 1.2f + px(4)), theme::kTextSecondary,
              offer_detail(offer, save_dir, home), text_width);

  float x = max.x - px(kBannerPadX) - actions_width;
  const float button_y = p.y + (height - px(kActionHeight)) / 2;
  ImGui::SetCursorScreenPos(ImVec2(x, button_y));
  if (primary_button(labels[0], ImVec2(button_width(labels[0]), px(kActionHeight)))) {
    ctx.backend.accept_offer(offer.id);
  }
  x += button_width(labels[0]) + px(kActionGap);
  ImGui::SetCursorScreenPos(ImVec2(x, button_y));
  if (quiet_button(labels[1], ImVec2(button_width(labels[1]), px(kActionHeight)))) {
    ctx.backend.decline_offer(offer.id);
  }
  ImGui::SetCursorScreenPos(p);
  ImGui::Dummy(ImVec2(width, height));
  ImGui::PopID();
}

}  // namespace

void draw_offer_banners(PageContext& ctx) {
  const std::vector<TransferInfo>& offers = ctx.state.views.offers;
  // Leaves before the style push, so push and pop stay paired and no space is taken.
  if (offers.empty()) return;
  const std::filesystem::path& save_dir = ctx.state.views.settings.save_dir;
  // Looked up once for all banners; an unset HOME becomes an empty path.
  const std::filesystem::path home = ctx.env("HOME").value_or("");
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  for (const TransferInfo& offer : offers) {
    draw_banner(ctx, offer, save_dir, home);
    ImGui::Dummy(ImVec2(0, px(kBannerGap)));
  }
  ImGui::PopStyleVar();
}

void draw_transfers_page(PageContext& ctx) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  const HeaderAction clear{"Clear history", ButtonStyle::Secondary, 40};
  const std::vector<TransferInfo>& transfers = ctx.state.views.state.transfers;
  const bool finished = any_finished(transfers);
  // The header gets the clear action only while some transfer counts as finished.
  if (page_header(page_label(Page::Transfers), "Files you send or receive", finished ? &clear : nullptr)) {
    ctx.backend.clear_history();
  }
  ImGui::Dummy(ImVec2(0, px(8)));
  ImGui::Dummy(ImVec2(0, px(10)));
  if (transfers.empty()) {
    // draw_list, which otherwise trims this cache, does not run for an empty list.
    ctx.state.transfer_texts.clear();
    draw_empty();
  } else {
    draw_list(ctx);
  }
  ImGui::PopStyleVar();
}

}  // namespace tavo::app::ui
