#include <imgui.h>

#include "ui/components.hpp"
#include "ui/pages.hpp"

namespace tavo::app::ui {

void draw_devices_page(PageContext& ctx) {
  const std::size_t connected = ctx.backend.with_state([](const AppState& s) { return s.connected.size(); });
  page_header(page_label(Page::Devices), devices_subtitle(connected));
}

void send_flow(PageContext& ctx, std::vector<std::filesystem::path> paths) {
  (void)ctx;
  (void)paths;
}

void draw_send_to_dialog(PageContext& ctx) { (void)ctx; }

void release_devices_textures(WindowState& state) { (void)state; }

}  // namespace tavo::app::ui
