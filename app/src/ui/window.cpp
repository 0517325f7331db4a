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

#include "platform/autostart.hpp"
#include "clipboard/images.hpp"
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
  state_.autostart = platform::autostart_enabled(options_.env);
}

MainWindow::~MainWindow() {
  waker_.stop();  // it calls into GLFW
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

MainWindow::Waker::Waker() : thread_([this] { run(); }) {}

MainWindow::Waker::~Waker() { stop(); }

void MainWindow::Waker::stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void MainWindow::Waker::wake() {
  {
    std::lock_guard lock(mu_);
    if (pending_) return;  // the loop has not been woken for the last one yet
    pending_ = true;
  }
  cv_.notify_one();
}

void MainWindow::Waker::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return pending_ || stop_; });
    if (stop_) return;
    pending_ = false;
    lock.unlock();
    // Whatever was asked before this point is seen by the loop's next pass.
    glfwPostEmptyEvent();
    lock.lock();
  }
}

void MainWindow::request_redraw() {
  redraw_requests_.fetch_add(1, std::memory_order_relaxed);
  waker_.wake();
}

void MainWindow::show_window() {
  show_ = true;
  waker_.wake();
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
  waker_.wake();
}

void MainWindow::request_hide() {
  hide_ = true;
  waker_.wake();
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
  draw_navigation(ctx);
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
  draw_current_page(ctx);
  ImGui::EndChild();
  ImGui::PopStyleColor();
  ImGui::End();

  draw_status_overlay(ctx);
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
  refresh_views(*options_.backend, state_.views);
  // A pairing offer that expired ends on whatever page is shown (the
  // pairing screen is only on Devices).
  const Instant now = std::chrono::steady_clock::now();
  const std::optional<PairingInfo>& pairing = state_.views.state.pairing;
  if (pairing && pairing_expired(pairing->expires_at, now)) options_.backend->cancel_pairing();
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
