#include <imgui.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/autostart.hpp"
#include "platform/file_dialogs.hpp"
#include "platform/opener.hpp"
#include "ui/components.hpp"
#include "ui/page_text.hpp"
#include "ui/pages.hpp"
#include "ui/theme.hpp"
#include "ui/view_settings.hpp"

namespace tavo::app::ui {
namespace {

using theme::px;

constexpr float kSettingRowHeight = 76;
constexpr float kSettingTextHeight = 44;
constexpr float kPlatformRowHeight = 64;
constexpr float kAboutHeight = 96;
constexpr float kButtonHeight = 36;

void gap(float logical) { ImGui::Dummy(ImVec2(0, px(logical))); }

// A row with a title and a description on the left and room for a control
// on the right; returns the control's top-left corner for a control of
// `control` size, centred on the row's height.
ImVec2 titled_row(std::string_view title, std::string_view description, float row_height, ImVec2 control) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const float width = ImGui::CalcItemWidth();
  const float text_width = px(setting_text_width(width / theme::scale()));
  const SizedFont title_font = sized_font(theme::Face::Semibold, 17);
  const SizedFont description_font = sized_font(theme::Face::Regular, 14.5f);
  ImDrawList* list = ImGui::GetWindowDrawList();
  const float text_top = p.y + (px(row_height) - px(kSettingTextHeight)) / 2;
  draw_fitted(list, title_font, ImVec2(p.x, text_top), theme::kTextPrimary, title, text_width);
  draw_fitted(list, description_font, ImVec2(p.x, text_top + title_font.size + px(3)), theme::kTextSecondary,
              description, text_width);
  ImGui::Dummy(ImVec2(width, px(row_height)));
  return ImVec2(p.x + width - control.x, p.y + (px(row_height) - control.y) / 2);
}

// Places the next item at `at`, and the cursor back after the row.
template <class Draw>
auto control_at(ImVec2 at, Draw&& draw) {
  const ImVec2 after = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(at);
  auto result = std::forward<Draw>(draw)();
  ImGui::SetCursorScreenPos(after);
  return result;
}

ImVec2 switch_size() { return ImVec2(px(20) + px(24), px(24)); }

float button_width(const char* label) { return ImGui::CalcTextSize(label).x + 2 * px(theme::kButtonPadX); }

// "Change…": the folder chooser answers on the desktop thread; its answer
// comes back to this thread through the window's task list.
void choose_save_folder(PageContext& ctx, const std::filesystem::path& current) {
  if (ctx.dialogs == nullptr) {
    ctx.backend.set_status(kNoFolderChooser);
    return;
  }
  if (ctx.dialogs->busy()) return;  // one chooser at a time
  Backend* backend = &ctx.backend;  // outlives the window, whose tasks run the answer
  UiTasks* tasks = &ctx.tasks;
  ctx.dialogs->choose_folder(kSaveFolderChooserTitle, current,
                             [backend, tasks](platform::DialogResult result) {
                               tasks->post([backend, result = std::move(result)] {
                                 if (!result.error.empty()) {
                                   backend->set_status(folder_chooser_error_status(result.error));
                                 } else if (!result.paths.empty()) {
                                   // Saves, creates the folder and hands it to the core.
                                   backend->set_save_dir(result.paths.front());
                                 }
                                 // Cancelled: nothing changes.
                               });
                             });
}

void open_url(PageContext& ctx, const char* url, const char* missing) {
  if (ctx.opener == nullptr) {
    ctx.backend.set_status(missing);
  } else {
    ctx.opener->open_url(url);
  }
}

// The entry is written durably: on the core's file threads. A write that
// fails puts the switch back, unless a newer flip already changed the wish.
void write_autostart(PageContext& ctx) {
  std::shared_ptr<AutostartWrites> writes = ctx.state.autostart_writes;
  writes->wanted.store(ctx.state.autostart);
  UiTasks* tasks = &ctx.tasks;
  WindowState* state = &ctx.state;
  Backend* backend = &ctx.backend;  // outlives the window and this work
  ctx.backend.run_blocking([writes, tasks, state, backend, env = ctx.env] {
    std::lock_guard lock(writes->mu);
    const bool on = writes->wanted.load();
    auto changed = platform::set_autostart(on, env);
    if (changed) return;
    tasks->post([writes, state, backend, on, error = changed.error()] {
      if (writes->wanted.load() != on) return;
      writes->wanted.store(!on);
      state->autostart = !on;
      backend->set_status(autostart_error_status(error));
    });
  });
}

void settings_card(PageContext& ctx, Settings& copy) {
  begin_card("##settings");
  const ImVec2 sw = switch_size();
  ImVec2 at = titled_row("Send what I copy", "Text, links and images you copy here go to your connected devices.",
                         kSettingRowHeight, sw);
  control_at(at, [&] { return toggle_switch("##send_clipboard", &copy.send_clipboard); });
  card_separator();

  at = titled_row("Put what my devices copy on this PC", "What you copy on your phone is ready to paste here.",
                  kSettingRowHeight, sw);
  control_at(at, [&] { return toggle_switch("##receive_clipboard", &copy.receive_clipboard); });
  card_separator();

  at = titled_row("Start Tavo when I sign in", "Runs in the tray so your devices stay connected.", kSettingRowHeight,
                  sw);
  if (control_at(at, [&] { return toggle_switch("##autostart", &ctx.state.autostart); })) {
    write_autostart(ctx);
  }
  card_separator();

  SettingsTexts& texts = ctx.state.settings_texts;
  if (!texts.save_dir_built || texts.save_dir != copy.save_dir) {
    texts.save_dir = copy.save_dir;
    texts.save_dir_text = save_folder_text(copy.save_dir, ctx.env("HOME").value_or(""));
    texts.save_dir_built = true;
  }
  const char* change = "Change…";
  at = titled_row("Received files", texts.save_dir_text, kSettingRowHeight,
                  ImVec2(button_width(change), px(kButtonHeight)));
  if (control_at(at, [&] { return secondary_button(change, ImVec2(button_width(change), px(kButtonHeight))); })) {
    choose_save_folder(ctx, copy.save_dir);
  }
  end_card();
}

void other_devices_card(PageContext& ctx) {
  text_item(sized_font(theme::Face::Semibold, 20), theme::kTextPrimary, "Get Tavo on your other devices");
  gap(2);
  begin_card("##other_devices");
  const char* get = "Get it";
  const ImVec2 button(button_width(get), px(kButtonHeight));
  static const std::vector<TitledText> rows = other_platform_rows();
  int i = 0;
  for (const TitledText& row : rows) {
    if (i > 0) card_separator();
    ImGui::PushID(i++);
    const ImVec2 at = titled_row(row.title, row.description, kPlatformRowHeight, button);
    if (control_at(at, [&] { return secondary_button(get, button); })) open_url(ctx, kDownloadUrl, kNoBrowser);
    ImGui::PopID();
  }
  end_card();
}

void about_card(PageContext& ctx) {
  text_item(sized_font(theme::Face::Semibold, 20), theme::kTextPrimary, "About");
  gap(2);
  begin_card("##about");
  const float width = ImGui::CalcItemWidth();
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const SizedFont title = sized_font(theme::Face::Semibold, 17);
  const SizedFont body = sized_font(theme::Face::Regular, 14.5f);
  const SizedFont credit = sized_font(theme::Face::Regular, 13.5f);
  const SizedFont link = sized_font(theme::Face::Regular, 14.5f);
  static const std::string about = about_title();
  constexpr std::string_view kBlurb =
      "Straight between your own devices over Wi-Fi, encrypted. No accounts, no servers.";
  const float block = title.size + px(3) + text_size(body, kBlurb, width).y + px(3) + credit.size + px(3) +
                      link.size;
  const float top = std::max(0.0f, (px(kAboutHeight) - block) / 2);
  ImGui::Dummy(ImVec2(width, top));
  text_item(title, theme::kTextPrimary, about);
  gap(3);
  text_item(body, theme::kTextSecondary, kBlurb, width);
  gap(3);
  text_item(credit, theme::kTextTertiary, kCreditLine);
  gap(3);
  if (link_text("##contact", link, kContactEmail)) open_url(ctx, kContactMailto, kNoMailProgram);
  const float used = ImGui::GetCursorScreenPos().y - p.y;
  if (used < px(kAboutHeight)) ImGui::Dummy(ImVec2(width, px(kAboutHeight) - used));
  end_card();
}

}  // namespace

void draw_settings_page(PageContext& ctx) {
  // The window's copy; a switch edits it and a change is written back below
  // (which moves the backend's revision, so the next frame copies anew).
  Settings& copy = ctx.state.views.settings;
  const bool initial_send = copy.send_clipboard;
  const bool initial_receive = copy.receive_clipboard;

  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  page_header(page_label(Page::Settings), "How Tavo shares between your devices");
  gap(8);
  gap(10);
  settings_card(ctx, copy);
  // Only the switches that moved are written: the backend's own setters save
  // and hand the settings on, and nothing another thread changed meanwhile
  // (a device preference, the port) is put back from this copy. The folder
  // arrives through the chooser's task, not in this frame.
  if (settings_changed(copy, false, initial_send, initial_receive)) {
    if (copy.send_clipboard != initial_send) ctx.backend.set_send_clipboard(copy.send_clipboard);
    if (copy.receive_clipboard != initial_receive) ctx.backend.set_receive_clipboard(copy.receive_clipboard);
  }

  gap(16);
  other_devices_card(ctx);
  gap(16);
  about_card(ctx);
  gap(8);
  const std::uint16_t port = ctx.state.views.state.listening_port;
  SettingsTexts& texts = ctx.state.settings_texts;
  if (texts.this_pc.empty() || texts.port != port) {
    texts.port = port;
    texts.this_pc = this_pc_line(ctx.backend.device_name(), port);
  }
  // A device name can be as long as anyone likes; the line stays one line.
  const SizedFont small = sized_font(theme::Face::Regular, 13);
  const float width = ImGui::GetContentRegionAvail().x;
  draw_fitted(ImGui::GetWindowDrawList(), small, ImGui::GetCursorScreenPos(), theme::kTextTertiary, texts.this_pc,
              width);
  ImGui::Dummy(ImVec2(width, small.size));
  ImGui::PopStyleVar();
}

void draw_help_page(PageContext& ctx) {
  const std::uint16_t port = ctx.state.views.state.listening_port;
  SettingsTexts& texts = ctx.state.settings_texts;
  if (texts.help.empty() || texts.help_port != port) {
    texts.help_port = port;
    texts.help = help_sections(port);
  }
  static const std::string subtitle = help_subtitle();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  page_header("How to use Tavo", subtitle);
  gap(8);
  gap(10);
  const SizedFont heading = sized_font(theme::Face::Semibold, 19);
  const SizedFont body = sized_font(theme::Face::Regular, 15);
  int i = 0;
  for (const HelpSection& section : texts.help) {
    ImGui::PushID(i++);
    text_item(heading, theme::kTextPrimary, section.title, ImGui::GetContentRegionAvail().x);
    gap(2);
    begin_card("##section");
    const float width = ImGui::CalcItemWidth();
    const float bullet = px(16);
    gap(14);
    bool first = true;
    for (const std::string& paragraph : section.paragraphs) {
      if (!first) gap(8);
      first = false;
      const ImVec2 p = ImGui::GetCursorScreenPos();
      draw_text(ImGui::GetWindowDrawList(), body, p, theme::kAccent, "•");
      ImGui::SetCursorScreenPos(ImVec2(p.x + bullet, p.y));
      text_item(body, theme::kTextPrimary, paragraph, width - bullet);
      ImGui::SetCursorScreenPos(ImVec2(p.x, ImGui::GetCursorScreenPos().y));
    }
    gap(14);
    end_card();
    gap(14);
    ImGui::PopID();
  }
  text_item(sized_font(theme::Face::Regular, 14), theme::kTextTertiary, kHelpClosingLine,
            ImGui::GetContentRegionAvail().x);
  ImGui::PopStyleVar();
}

}  // namespace tavo::app::ui
