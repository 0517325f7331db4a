// The "Send to…" dialog: with several devices connected, dropped or chosen
// files wait here until the person ticks where they go.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ui/components.hpp"
#include "ui/devices_draw.hpp"
#include "ui/pages.hpp"
#include "ui/theme.hpp"

namespace tavo::app::ui {
namespace {

using devices::Font;
using devices::gap;
using theme::px;

constexpr float kWidth = 320;
constexpr float kRowHeight = 44;
constexpr float kRowRounding = 12;
constexpr float kRowGap = 8;
constexpr float kBox = 20;
constexpr ImU32 kTickedFill = theme::rgb(0x142642);

// One device: a check box and its name. Returns true when clicked.
bool device_row(std::string_view name, bool ticked) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  // The same literal serves for each row; the ids differ because the dialog pushes the device's id
  // around the call.
  const ImGuiID id = window->GetID("row");
  const std::optional<ItemBox> box = clickable_box(id, ImVec2(px(kWidth), px(kRowHeight)));
  // Without a box there is nothing to draw or click in this frame.
  if (!box) return false;
  const auto& [bb, pressed, hovered, held] = *box;
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);

  ImDrawList* list = window->DrawList;
  const float rounding = px(kRowRounding);
  list->AddRectFilled(bb.Min, bb.Max, ticked ? kTickedFill : theme::kSelectedFill, rounding);
  list->AddRect(bb.Min, bb.Max, ticked ? theme::kAccent : theme::kHairline, rounding, 0,
                ticked ? 1.5f * px(1) : 1.0f);

  const float mid = (bb.Min.y + bb.Max.y) / 2;
  // The check box is centred in the row's height: with a 44 high row and a 20 high box it spans 12
  // to 32.
  const ImVec2 box_min(bb.Min.x + px(14), mid - px(kBox) / 2);
  const ImVec2 box_max(box_min.x + px(kBox), box_min.y + px(kBox));
  if (ticked) {
    list->AddRectFilled(box_min, box_max, theme::kAccent, px(6));
    // The tick's points are written on a 20 by 20 grid and `s` scales them to the box, so the tick
    // follows kBox if that changes.
    const float s = px(kBox) / 20;
    const ImVec2 check[3] = {ImVec2(box_min.x + 5 * s, box_min.y + 10.5f * s),
                             ImVec2(box_min.x + 8.5f * s, box_min.y + 14 * s),
                             ImVec2(box_min.x + 15 * s, box_min.y + 6.5f * s)};
    list->AddPolyline(check, 3, theme::kTextOnAccent, 0, 2.2f * s);
  }
  list->AddRect(box_min, box_max, ticked ? theme::kAccent : theme::kStrongBorder, px(6), 0, 1.5f * px(1));

  const Font font{theme::Face::Regular, 16};
  const float text_x = box_max.x + px(12);
  // The name gets what the paddings and the box leave: 320 - 14 - 20 - 12 - 14 = 260. A longer one
  // is shortened by fit.
  font.draw(list, ImVec2(text_x, mid - font.height() / 2), theme::kTextPrimary,
            font.fit(name, bb.Max.x - px(14) - text_x));
  if (nav_focused(id)) focus_ring(bb.Min, bb.Max, rounding);
  return pressed;
}

}  // namespace

// Draws the dialog for one frame. It works on pending_files and selection, which send_flow fills,
// and clears both once the dialog is closed in any way. Rows and targets come from the same
// `rows`, taken anew from the current devices in each frame.
void draw_send_to_dialog(PageContext& ctx) {
  WindowState& state = ctx.state;
  const std::vector<DeviceItem> rows = send_dialog_rows(state.views.devices);

  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  // Centred when it appears and not afterwards, so the person can drag it away.
  ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
  // Begin reads these styles, so they are pushed before it and popped right after it; the counts 5
  // and 2 must match the pushes.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(px(24), px(20)));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, theme::kFloating);
  ImGui::PushStyleColor(ImGuiCol_Border, theme::kStrongBorder);
  ImGui::PushStyleColor(ImGuiCol_TitleBg, theme::kFloating);
  ImGui::PushStyleColor(ImGuiCol_TitleBgActive, theme::kFloating);
  ImGui::PushStyleColor(ImGuiCol_TitleBgCollapsed, theme::kFloating);
  // Begin sets this to false when the title bar's close button is clicked.
  bool open = true;
  const bool shown = ImGui::Begin("Send to…###send-to", &open,
                                  ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize |
                                      ImGuiWindowFlags_NoSavedSettings);
  ImGui::PopStyleColor(5);
  ImGui::PopStyleVar(2);
  bool close = !open;
  if (shown) {
    // Vertical spacing is 0 so that the gap calls alone set the distances.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(px(theme::kItemSpacing), 0));
    ImDrawList* list = ImGui::GetWindowDrawList();
    const Font heading{theme::Face::Semibold, 19};
    const Font hint{theme::Face::Regular, 14};
    ImVec2 pos = ImGui::GetCursorScreenPos();
    heading.draw(list, pos, theme::kTextPrimary, "Send to which devices?");
    ImGui::Dummy(ImVec2(px(kWidth), heading.height()));
    gap(2);
    pos = ImGui::GetCursorScreenPos();
    hint.draw(list, pos, theme::kTextSecondary, "Tick one or more.");
    ImGui::Dummy(ImVec2(px(kWidth), hint.height()));
    gap(4);
    for (const DeviceItem& d : rows) {
      gap(kRowGap);
      const std::string& id = d.row.peer.id;
      // Keeps the widget ids of the rows apart and tied to the device rather than to its position
      // in the list.
      ImGui::PushID(id.data(), id.data() + id.size());
      if (device_row(send_dialog_name(d.row.peer.name), state.selection.contains(id))) {
        toggle_selection(state.selection, id);
      }
      ImGui::PopID();
    }
    gap(16);
    // Worked out after the rows, so a tick made in this frame already counts for the button's
    // label and state.
    const std::vector<std::string> targets = send_targets(rows, state.selection);
    // A fixed id part keeps keyboard focus on the button as its label changes.
    const std::string& label =
        state.send_label.get(targets.size(), [](std::size_t n) { return send_button_label(n) + "###send"; });
    if (primary_button(label.c_str(), ImVec2(px(kWidth), px(42)), send_button_enabled(targets.size()))) {
      // The same files go to each target, so pending_files must stay intact until the loop is
      // done.
      for (const std::string& target : targets) ctx.backend.send_files(target, state.pending_files);
      state.page = Page::Transfers;
      close = true;
    }
    gap(8);
    if (quiet_button("Cancel", ImVec2(px(kWidth), px(38)))) close = true;
    // Escape counts just while this window or a child of it has the focus, so a press meant for
    // another window does not close the dialog.
    if (ImGui::IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows) &&
        ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape))) {
      close = true;
    }
    ImGui::PopStyleVar();
  }
  // ImGui requires End even when Begin returned false, so it stands outside the `shown` block.
  ImGui::End();
  // Sending, Cancel, Escape and the close button all end here. Dropping the files and ticks keeps
  // them out of the next dialog.
  if (close) {
    state.pending_files.clear();
    state.selection.clear();
  }
}

}  // namespace tavo::app::ui
