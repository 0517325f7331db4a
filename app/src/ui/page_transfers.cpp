#include <imgui.h>

#include "ui/components.hpp"
#include "ui/pages.hpp"

namespace tavo::app::ui {

void draw_offer_banners(PageContext& ctx) { (void)ctx; }

void draw_transfers_page(PageContext& ctx) {
  (void)ctx;
  page_header(page_label(Page::Transfers), "Files you send or receive");
}

}  // namespace tavo::app::ui
