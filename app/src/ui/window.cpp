#include "ui/window.hpp"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <GL/gl.h>
#include <X11/Xatom.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "autostart.hpp"
#include "images.hpp"
#include "ui/components.hpp"
#include "ui/theme.hpp"

namespace tavo::app::ui {
namespace {

using theme::px;

// While a component animates, frames come this often instead of waiting for
// input or the idle redraw.
constexpr double kAnimationFrameSeconds = 1.0 / 60.0;

void report_glfw_error(int /*code*/, const char* description) {
  std::fprintf(stderr, "window error: %s\n", description);
}

void set_icon(GLFWwindow* window, const ClipboardPixels& image) {
  // glfwSetWindowIcon copies the pixels; it never writes them.
  GLFWimage icon{static_cast<int>(image.width), static_cast<int>(image.height),
                 const_cast<unsigned char*>(image.rgba.data())};
  glfwSetWindowIcon(window, 1, &icon);
}

unsigned upload_texture(const ClipboardPixels& image) {
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(image.width), static_cast<GLsizei>(image.height), 0,
               GL_RGBA, GL_UNSIGNED_BYTE, image.rgba.data());
  glBindTexture(GL_TEXTURE_2D, 0);
  return texture;
}

// Under X11 the launch's startup id, set on the window before it asks for
// focus, tells the window manager the request comes from the user's launch.
void set_startup_id(GLFWwindow* window, const std::string& token) {
  if (token.empty()) return;
  Display* display = glfwGetX11Display();
  const Window xwindow = glfwGetX11Window(window);
  if (display == nullptr || xwindow == 0) return;
  const Atom property = XInternAtom(display, "_NET_STARTUP_ID", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  XChangeProperty(display, xwindow, property, utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(token.data()), static_cast<int>(token.size()));
  XFlush(display);
}

float content_scale(GLFWwindow* window) {
  float x = 1.0f;
  float y = 1.0f;
  glfwGetWindowContentScale(window, &x, &y);
  return std::max(x, y);
}

// The minimum size in the screen's pixels: logical size times the scale.
void set_size_limits(GLFWwindow* window) {
  const float scale = content_scale(window);
  glfwSetWindowSizeLimits(window, static_cast<int>(kMinWidth * scale + 0.5f),
                          static_cast<int>(kMinHeight * scale + 0.5f), GLFW_DONT_CARE, GLFW_DONT_CARE);
}

// A digest of everything a frame would render: vertices, indices, the
// commands with their textures and clip rectangles, the framebuffer size.
std::uint64_t draw_data_digest(const ImDrawData& data, int width, int height) {
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ (static_cast<std::uint64_t>(width) << 32) ^
                    static_cast<std::uint64_t>(height);
  auto mix = [&h](const void* bytes, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
      std::uint64_t w = 0;
      std::memcpy(&w, p + i, 8);
      h = (h ^ w) * 0x100000001B3ull;
      h ^= h >> 29;
    }
    for (; i < size; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
    h ^= size;
  };
  for (int n = 0; n < data.CmdListsCount; ++n) {
    const ImDrawList* list = data.CmdLists[n];
    mix(list->VtxBuffer.Data, static_cast<std::size_t>(list->VtxBuffer.Size) * sizeof(ImDrawVert));
    mix(list->IdxBuffer.Data, static_cast<std::size_t>(list->IdxBuffer.Size) * sizeof(ImDrawIdx));
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      const std::uintptr_t texture = reinterpret_cast<std::uintptr_t>(cmd.TextureId);
      mix(&cmd.ClipRect, sizeof(cmd.ClipRect));
      mix(&texture, sizeof(texture));
      mix(&cmd.VtxOffset, sizeof(cmd.VtxOffset));
      mix(&cmd.IdxOffset, sizeof(cmd.IdxOffset));
      mix(&cmd.ElemCount, sizeof(cmd.ElemCount));
    }
  }
  return h;
}

template <class F>
const std::string& cached(std::size_t count, std::string& text, std::size_t& cached_count, F&& make) {
  if (count != cached_count) {
    text = make(count);
    cached_count = count;
  }
  return text;
}

void text_at(ImDrawList* list, ImFont* font, ImVec2 pos, ImU32 colour, std::string_view text) {
  list->AddText(font, font->FontSize, pos, colour, text.data(), text.data() + text.size());
}

// One simple line icon per page, centred on `c`, about 16 px across.
void nav_icon(ImDrawList* list, Page page, ImVec2 c, ImU32 colour) {
  const float s = px(1);
  const float w = 1.5f * s;
  switch (page) {
    case Page::Devices:  // a phone
      list->AddRect(ImVec2(c.x - 5 * s, c.y - 8 * s), ImVec2(c.x + 5 * s, c.y + 8 * s), colour, 2.5f * s, 0, w);
      list->AddLine(ImVec2(c.x - 1.5f * s, c.y + 5 * s), ImVec2(c.x + 1.5f * s, c.y + 5 * s), colour, w);
      break;
    case Page::Transfers:  // an arrow up beside an arrow down
      list->AddLine(ImVec2(c.x - 4 * s, c.y + 7 * s), ImVec2(c.x - 4 * s, c.y - 7 * s), colour, w);
      list->AddLine(ImVec2(c.x - 8 * s, c.y - 3 * s), ImVec2(c.x - 4 * s, c.y - 7 * s), colour, w);
      list->AddLine(ImVec2(c.x, c.y - 3 * s), ImVec2(c.x - 4 * s, c.y - 7 * s), colour, w);
      list->AddLine(ImVec2(c.x + 4 * s, c.y - 7 * s), ImVec2(c.x + 4 * s, c.y + 7 * s), colour, w);
      list->AddLine(ImVec2(c.x, c.y + 3 * s), ImVec2(c.x + 4 * s, c.y + 7 * s), colour, w);
      list->AddLine(ImVec2(c.x + 8 * s, c.y + 3 * s), ImVec2(c.x + 4 * s, c.y + 7 * s), colour, w);
      break;
    case Page::Settings:  // three sliders
      for (int i = -1; i <= 1; ++i) {
        const float y = c.y + static_cast<float>(i) * 5 * s;
        const float knob = c.x + static_cast<float>(i) * 3 * s;
        list->AddLine(ImVec2(c.x - 8 * s, y), ImVec2(c.x + 8 * s, y), colour, w);
        list->AddCircleFilled(ImVec2(knob, y), 2.2f * s, colour, 10);
      }
      break;
    case Page::HowToUse:  // an "i" in a circle
      list->AddCircle(c, 8 * s, colour, 24, w);
      list->AddLine(ImVec2(c.x, c.y - 1 * s), ImVec2(c.x, c.y + 4.5f * s), colour, w);
      list->AddCircleFilled(ImVec2(c.x, c.y - 4 * s), 1.2f * s, colour, 8);
      break;
  }
}

// A navigation row: returns true when clicked.
bool nav_row(Page page, bool selected, const std::string* badge) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const std::string_view label = page_label(page);
  const ImGuiID id = window->GetID(label.data(), label.data() + label.size());
  const std::optional<ItemBox> box =
      clickable_box(id, ImVec2(ImGui::GetContentRegionAvail().x, px(theme::kNavRowHeight)));
  if (!box) return false;
  const auto& [bb, pressed, hovered, held] = *box;
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);

  ImDrawList* list = window->DrawList;
  const float rounding = px(theme::kWidgetRounding);
  if (selected) {
    list->AddRectFilled(bb.Min, bb.Max, theme::kSelectedFill, rounding);
  } else if (hovered) {
    list->AddRectFilled(bb.Min, bb.Max, theme::kNavHoverFill, rounding);
  }
  const float mid = (bb.Min.y + bb.Max.y) / 2;
  nav_icon(list, page, ImVec2(bb.Min.x + px(theme::kNavIconX), mid), selected ? theme::kAccent : theme::kTextSecondary);
  ImFont* font = theme::font(selected ? theme::Face::Semibold : theme::Face::Regular, 16);
  text_at(list, font, ImVec2(bb.Min.x + px(theme::kNavLabelX), mid - font->FontSize / 2),
          selected ? theme::kTextPrimary : theme::kTextSecondary, label);
  if (badge != nullptr) {
    const float r = px(theme::kBadgeRadius);
    const ImVec2 c(bb.Max.x - px(theme::kBadgeRightGap) - r, mid);
    list->AddCircleFilled(c, r, theme::kAccent, 24);
    ImFont* small = theme::font(theme::Face::Semibold, 13);
    const ImVec2 t = small->CalcTextSizeA(small->FontSize, 1e9f, 0, badge->data(), badge->data() + badge->size());
    text_at(list, small, ImVec2(c.x - t.x / 2, c.y - t.y / 2), theme::kTextOnAccent, *badge);
  }
  if (nav_focused(id)) focus_ring(bb.Min, bb.Max, rounding);
  return pressed;
}


}  // namespace

Expected<std::shared_ptr<MainWindow>, std::string> MainWindow::create(WindowOptions options) {
  // The logo is the window's icon and the navigation's picture; a build
  // whose embedded image does not decode cannot start.
  if (!options.icon_png.empty() && !decode_clipboard_image(options.icon_png)) {
    return unexpected(std::string("logo"));
  }
  glfwSetErrorCallback(report_glfw_error);
  if (glfwInit() != GLFW_TRUE) return unexpected(std::string("window error: cannot open the display"));
  const bool hidden = options.start_hidden;
  std::shared_ptr<MainWindow> w(new MainWindow(std::move(options)));
  // A hidden start makes no window yet: OpenGL (with a software renderer,
  // tens of MiB) and the font atlas are loaded when the window first shows.
  if (!hidden) {
    if (auto made = w->make_window(); !made) return unexpected(made.error());
    glfwShowWindow(w->window_);
  }
  return w;
}

Expected<void, std::string> MainWindow::make_window() {
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  // On a HiDPI screen the window grows with the content scale, so the
  // layout's logical sizes fit as they do at scale 1.
  glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
  GLFWwindow* window = glfwCreateWindow(kInitialWidth, kInitialHeight, kWindowTitle, nullptr, nullptr);
  if (window == nullptr) return unexpected(std::string("window error: cannot create the window"));
  window_ = window;
  set_size_limits(window);
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);
  std::optional<ClipboardPixels> logo;
  if (!options_.icon_png.empty()) logo = decode_clipboard_image(options_.icon_png);
  if (logo) set_icon(window, *logo);
  glfwSetWindowUserPointer(window, this);
  // Set before ImGui's backend installs its own, which leave these alone.
  glfwSetWindowCloseCallback(window, [](GLFWwindow* win) {
    auto* self = static_cast<MainWindow*>(glfwGetWindowUserPointer(win));
    glfwSetWindowShouldClose(win, GLFW_FALSE);
    if (self->options_.tray_available && self->options_.tray_available()) {
      glfwHideWindow(win);
    } else {
      glfwIconifyWindow(win);
    }
  });
  glfwSetWindowRefreshCallback(window, [](GLFWwindow* win) {
    static_cast<MainWindow*>(glfwGetWindowUserPointer(win))->repaint_ = true;
  });
  glfwSetWindowContentScaleCallback(window, [](GLFWwindow* win, float, float) {
    static_cast<MainWindow*>(glfwGetWindowUserPointer(win))->rescale_ = true;
  });

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // nothing of the layout is worth keeping
  io.LogFilename = nullptr;
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  theme::install(content_scale(window));
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  ImGui_ImplOpenGL3_Init("#version 130");
  glfwSetDropCallback(window, [](GLFWwindow* win, int count, const char** paths) {
    auto* self = static_cast<MainWindow*>(glfwGetWindowUserPointer(win));
    for (int i = 0; i < count; ++i) self->dropped_.emplace_back(paths[i]);
  });
  if (logo) logo_texture_ = upload_texture(*logo);
  return {};
}

MainWindow::MainWindow(WindowOptions options)
    : options_(std::move(options)), tasks_([this] { request_redraw(); }) {
  state_.page = options_.first_page;
  state_.autostart = autostart_enabled(options_.env);
}

MainWindow::~MainWindow() {
  if (window_ != nullptr) {
    release_devices_textures(state_);
    if (logo_texture_ != 0) {
      const GLuint texture = logo_texture_;
      glDeleteTextures(1, &texture);
    }
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window_);
  }
  glfwTerminate();
}

void UiTasks::post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
  }
  if (wake_) wake_();
}

void UiTasks::run_pending() {
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  for (auto& task : tasks) task();
}

void MainWindow::request_redraw() {
  redraw_requests_.fetch_add(1, std::memory_order_relaxed);
  glfwPostEmptyEvent();
}

void MainWindow::show_window() {
  show_ = true;
  glfwPostEmptyEvent();
}

void MainWindow::show_for_launch(std::string token) {
  {
    std::lock_guard lock(token_mu_);
    pending_token_ = std::move(token);
  }
  show_window();
}

void MainWindow::request_quit() {
  quit_ = true;
  glfwPostEmptyEvent();
}

void MainWindow::request_hide() {
  hide_ = true;
  glfwPostEmptyEvent();
}

void MainWindow::present() {
  if (window_ == nullptr) {
    if (auto made = make_window(); !made) {
      // The rest of Tavo (tray, clipboard, transfers) keeps running.
      std::fprintf(stderr, "%s\n", made.error().c_str());
      return;
    }
  }
  std::string token;
  {
    std::lock_guard lock(token_mu_);
    token = std::exchange(pending_token_, {});
  }
  set_startup_id(window_, token);
  glfwShowWindow(window_);
  glfwRestoreWindow(window_);
  glfwFocusWindow(window_);
  repaint_ = true;
  options_.backend->window_shown();
}

void MainWindow::rescale_if_needed() {
  if (!rescale_) return;
  rescale_ = false;
  set_size_limits(window_);
  theme::install(content_scale(window_));
  // The next NewFrame uploads the new font atlas.
  ImGui_ImplOpenGL3_DestroyDeviceObjects();
}

void MainWindow::draw_navigation() {
  const ImVec2 panel = ImGui::GetWindowPos();
  const float panel_height = ImGui::GetWindowHeight();
  ImDrawList* list = ImGui::GetWindowDrawList();

  ImGui::Dummy(ImVec2(0, px(8)));
  if (logo_texture_ != 0) {
    ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(logo_texture_)),
                 ImVec2(px(theme::kNavLogoSide), px(theme::kNavLogoSide)));
  } else {
    ImGui::Dummy(ImVec2(px(theme::kNavLogoSide), px(theme::kNavLogoSide)));
  }
  ImGui::Dummy(ImVec2(0, px(4)));
  ImGui::PushFont(theme::font(theme::Face::Semibold, 23));
  ImGui::TextUnformatted("Tavo");
  ImGui::PopFont();
  ImGui::Dummy(ImVec2(0, px(20)));

  const std::size_t offers = options_.backend->pending_offers().size();
  const std::string* badge = nullptr;
  if (offers > 0) {
    badge = &cached(offers, badge_.text, badge_.count, [](std::size_t n) { return *offer_badge(n); });
  }
  for (const Page page : kPages) {
    if (nav_row(page, page == state_.page, page == Page::Transfers ? badge : nullptr)) state_.page = page;
  }

  // The connection summary and the version sit on the panel's bottom margin.
  const std::size_t connected =
      options_.backend->with_state([](const AppState& s) { return s.connected.size(); });
  const std::string& summary = cached(connected, summary_.text, summary_.count, connection_summary);
  ImFont* summary_font = theme::font(theme::Face::Regular, 14);
  ImFont* version_font = theme::font(theme::Face::Regular, 13);
  static const std::string version = version_line();
  const float left = panel.x + px(theme::kNavPadX);
  const float version_y = panel.y + panel_height - px(theme::kNavPadBottom) - version_font->FontSize;
  const float summary_y = version_y - px(10) - summary_font->FontSize;
  ImGui::SetCursorScreenPos(ImVec2(left, summary_y));
  ImGui::PushFont(summary_font);
  status_dot(connected > 0);
  ImGui::PopFont();
  text_at(list, summary_font, ImVec2(left + px(18), summary_y), theme::kTextSecondary, summary);
  text_at(list, version_font, ImVec2(left, version_y), theme::kTextTertiary, version);
}

void MainWindow::draw_central(PageContext& ctx) {
  // The content column is at most this wide, from the left margin.
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const float max_right = window->ContentRegionRect.Min.x + px(theme::kCentralMaxWidth);
  window->ContentRegionRect.Max.x = std::min(window->ContentRegionRect.Max.x, max_right);
  window->WorkRect.Max.x = std::min(window->WorkRect.Max.x, max_right);

  if (shows_offer_banners(state_.page)) draw_offer_banners(ctx);
  switch (state_.page) {
    case Page::Devices:
      draw_devices_page(ctx);
      break;
    case Page::Transfers:
      draw_transfers_page(ctx);
      break;
    case Page::Settings:
      draw_settings_page(ctx);
      break;
    case Page::HowToUse:
      draw_help_page(ctx);
      break;
  }
  // ImGui wants the cursor's last move followed by an item.
  ImGui::Dummy(ImVec2(0, 0));
}

void MainWindow::draw_status_overlay() {
  const Instant now = std::chrono::steady_clock::now();
  const std::optional<std::string> status =
      options_.backend->with_state([now](const AppState& s) { return shown_status(s, now); });
  if (!status) return;
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImFont* font = theme::font(theme::Face::Regular, 15);
  const ImVec2 pad(px(theme::kOverlayPadX), px(theme::kOverlayPadY));
  const float wrap = std::max(viewport->Size.x / 2, px(200));
  const ImVec2 text = font->CalcTextSizeA(font->FontSize, 1e9f, wrap, status->data(), status->data() + status->size());
  const ImVec2 max(viewport->Pos.x + viewport->Size.x - px(theme::kOverlayRight),
                   viewport->Pos.y + viewport->Size.y - px(theme::kOverlayBottom));
  const ImVec2 min(max.x - text.x - 2 * pad.x, max.y - text.y - 2 * pad.y);
  const float rounding = px(theme::kOverlayRounding);
  ImDrawList* list = ImGui::GetForegroundDrawList();
  // A soft shadow: stacked rounded rectangles, widest and faintest first.
  constexpr int kLayers = 8;
  const float offset = px(theme::kShadowOffsetY);
  const float spread = px(theme::kShadowBlur) / 2;
  const int alpha = ((theme::kOverlayShadow >> IM_COL32_A_SHIFT) & 0xFF) / kLayers;
  for (int i = 0; i < kLayers; ++i) {
    const float grow = spread * (1.0f - static_cast<float>(i) / kLayers);
    list->AddRectFilled(ImVec2(min.x - grow, min.y - grow + offset), ImVec2(max.x + grow, max.y + grow + offset),
                        IM_COL32(0, 0, 0, alpha), rounding + grow);
  }
  list->AddRectFilled(min, max, theme::kSelectedFill, rounding);
  list->AddRect(min, max, theme::kStrongBorder, rounding, 0, 1.0f);
  list->AddText(font, font->FontSize, ImVec2(min.x + pad.x, min.y + pad.y), theme::kTextPrimary, status->data(),
                status->data() + status->size(), wrap);
}

void MainWindow::draw_window(PageContext& ctx) {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  constexpr ImGuiWindowFlags kPlain = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                      ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;
  ImGui::SetNextWindowPos(viewport->Pos);
  ImGui::SetNextWindowSize(viewport->Size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  ImGui::Begin("##tavo", nullptr, kPlain | ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  ImGui::PopStyleVar(3);

  ImGui::PushStyleColor(ImGuiCol_ChildBg, theme::kNavBackground);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(px(theme::kNavPadX), px(theme::kNavPadTop)));
  ImGui::BeginChild("##navigation", ImVec2(px(theme::kNavWidth), 0), false,
                    ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NoScrollbar |
                        ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NavFlattened);
  ImGui::PopStyleVar();
  // The panel spaces its items itself.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  draw_navigation();
  ImGui::PopStyleVar();
  ImGui::EndChild();
  ImGui::PopStyleColor();
  const float border_x = viewport->Pos.x + px(theme::kNavWidth) - 0.5f;
  ImGui::GetWindowDrawList()->AddLine(ImVec2(border_x, viewport->Pos.y),
                                      ImVec2(border_x, viewport->Pos.y + viewport->Size.y), theme::kHairline, 1.0f);

  ImGui::SameLine(0, 0);
  ImGui::PushStyleColor(ImGuiCol_ChildBg, theme::kBackground);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(px(theme::kCentralPadX), px(theme::kCentralPadTop)));
  // Flattened: the arrow keys move between the panel's rows and the page's
  // controls as if they were one list.
  ImGui::BeginChild("##central", ImVec2(0, 0), false,
                    ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NavFlattened);
  ImGui::PopStyleVar();
  draw_central(ctx);
  ImGui::EndChild();
  ImGui::PopStyleColor();
  ImGui::End();

  draw_status_overlay();
  if (!state_.pending_files.empty()) draw_send_to_dialog(ctx);
}

void MainWindow::draw_frame() {
  const auto started = std::chrono::steady_clock::now();
  rescale_if_needed();
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  ImGui::NewFrame();
  new_frame();
  PageContext ctx{.backend = *options_.backend,
                  .state = state_,
                  .dialogs = options_.dialogs,
                  .opener = options_.opener,
                  .tasks = tasks_,
                  .env = options_.env,
                  .logo_texture = logo_texture_};
  tasks_.run_pending();
  // A pairing offer that expired ends on whatever page is shown (the
  // pairing screen is only on Devices).
  const Instant now = std::chrono::steady_clock::now();
  if (options_.backend->with_state(
          [now](const AppState& s) { return s.pairing && pairing_expired(s.pairing->expires_at, now); })) {
    options_.backend->cancel_pairing();
  }
  // Files dropped on any page go to the send flow.
  if (!dropped_.empty()) send_flow(ctx, std::exchange(dropped_, {}));
  draw_window(ctx);
  ImGui::Render();
  build_seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Rendering in software is most of a frame's cost: a frame that would
  // put the same pixels on screen again is not rendered, unless the window
  // system lost them.
  int width = 0;
  int height = 0;
  glfwGetFramebufferSize(window_, &width, &height);
  const std::uint64_t digest = draw_data_digest(*ImGui::GetDrawData(), width, height);
  if (!repaint_.exchange(false) && digest == shown_digest_) return;
  shown_digest_ = digest;

  glViewport(0, 0, width, height);
  const ImVec4 background = ImGui::ColorConvertU32ToFloat4(theme::kBackground);
  glClearColor(background.x, background.y, background.z, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(window_);
}

bool MainWindow::visible() const {
  return window_ != nullptr && glfwGetWindowAttrib(window_, GLFW_VISIBLE) == GLFW_TRUE &&
         glfwGetWindowAttrib(window_, GLFW_ICONIFIED) == GLFW_FALSE;
}

void MainWindow::run() {
  bool animating_now = false;
  while (!quit_) {
    // Hidden, only a show, a quit or the window system wakes the loop.
    if (visible()) {
      glfwWaitEventsTimeout(animating_now ? kAnimationFrameSeconds : kIdleRedrawSeconds);
    } else {
      glfwWaitEvents();
    }
    if (show_.exchange(false)) present();
    if (hide_.exchange(false) && window_ != nullptr) glfwHideWindow(window_);
    // Nothing is drawn while hidden; visible, a frame at least every idle
    // period keeps countdowns and rates current.
    animating_now = false;
    if (visible()) {
      const auto started = std::chrono::steady_clock::now();
      draw_frame();
      ++frames_;
      if (options_.on_frame) {
        options_.on_frame(FrameStats{
            .frames = frames_,
            .redraw_requests = redraw_requests_.load(std::memory_order_relaxed),
            .build_seconds = build_seconds_,
            .draw_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()});
      }
      animating_now = animating();
      if (!drew_first_frame_) {
        drew_first_frame_ = true;
        if (options_.on_first_frame) options_.on_first_frame();
      }
    }
  }
}

}  // namespace tavo::app::ui
