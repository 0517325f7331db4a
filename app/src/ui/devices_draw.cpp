// What the Devices page's files share: sized text, tones, the device list
// and the file chooser round trip.
#include "ui/devices_draw.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <utility>

#include "platform/file_dialogs.hpp"
#include "ui/page_text.hpp"

namespace tavo::app::ui {
namespace devices {

using theme::px;

float Font::height() const { return sized_font(face, size).size; }

ImVec2 Font::measure(std::string_view text, float wrap) const {
  return font()->CalcTextSizeA(height(), FLT_MAX, wrap, text.data(), text.data() + text.size());
}

void Font::draw(ImDrawList* list, ImVec2 pos, ImU32 colour, std::string_view text, float wrap) const {
  list->AddText(font(), height(), pos, colour, text.data(), text.data() + text.size(), wrap);
}

std::string Font::fit(std::string_view text, float width) const {
  return truncate_to_width(text, width, [this](std::string_view t) { return measure(t).x; });
}

void gap(float logical) { ImGui::Dummy(ImVec2(0, px(logical))); }

void centred_wrapped(const Font& font, ImU32 colour, std::string_view text, float left, float width) {
  ImFont* f = font.font();
  const float scale = font.height() / f->FontSize;
  ImDrawList* list = ImGui::GetWindowDrawList();
  float y = ImGui::GetCursorScreenPos().y;
  const float top = y;
  const char* s = text.data();
  const char* end = text.data() + text.size();
  while (s < end) {
    const char* line_end = f->CalcWordWrapPositionA(scale, s, end, width);
    if (line_end == s) ++line_end;  // a word wider than the line: cut it
    std::string_view line(s, static_cast<std::size_t>(line_end - s));
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    const float w = font.measure(line).x;
    font.draw(list, ImVec2(left + std::max(0.0f, (width - w) / 2), y), colour, line);
    y += font.height();
    s = line_end;
    while (s < end && (*s == ' ' || *s == '\n')) ++s;
  }
  ImGui::SetCursorScreenPos(ImVec2(left, top));
  ImGui::Dummy(ImVec2(width, y - top));
}

void choose_files(PageContext& ctx, FilesChosen use) {
  if (ctx.dialogs == nullptr) {
    ctx.backend.set_status(kNoFileChooser);
    return;
  }
  if (ctx.dialogs->busy()) return;  // one chooser at a time
  // The copy refers to the window's state and tasks and to the backend,
  // which all outlive the chooser.
  PageContext later = ctx;
  ctx.dialogs->choose_files("Send files", [later, use = std::move(use)](platform::DialogResult result) {
    // The desktop thread: the answer is handled on the main thread.
    later.tasks.post([later, use, result = std::move(result)]() mutable {
      if (!result.error.empty()) {
        later.backend.set_status(file_chooser_status(result.error));
        return;
      }
      if (result.paths.empty()) return;  // cancelled
      use(later, std::move(result.paths));
    });
  });
}

}  // namespace devices

}  // namespace tavo::app::ui
