#include <imgui.h>

#include "ui/components.hpp"
#include "ui/pages.hpp"

namespace tavo::app::ui {

void draw_settings_page(PageContext& ctx) {
  (void)ctx;
  page_header(page_label(Page::Settings), "How Tavo shares between your devices");
}

void draw_help_page(PageContext& ctx) {
  (void)ctx;
  page_header("How to use Tavo", help_subtitle());
}

}  // namespace tavo::app::ui
