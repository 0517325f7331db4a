#include "ui/window.hpp"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <GL/gl.h>
#include <X11/Xatom.h>

#include <cstdio>
#include <utility>
#include <vector>

#include "images.hpp"

namespace tavo::app::ui {
namespace {

void report_glfw_error(int /*code*/, const char* description) {
  std::fprintf(stderr, "window error: %s\n", description);
}

// The central area's colour, until the pages draw over it.
constexpr float kBackground[3] = {0x07 / 255.0f, 0x0C / 255.0f, 0x17 / 255.0f};

void set_icon(GLFWwindow* window, std::span<const std::uint8_t> png) {
  if (png.empty()) return;
  auto image = decode_clipboard_image(png);
  if (!image) return;
  GLFWimage icon{static_cast<int>(image->width), static_cast<int>(image->height), image->rgba.data()};
  glfwSetWindowIcon(window, 1, &icon);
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

}  // namespace

Expected<std::shared_ptr<MainWindow>, std::string> MainWindow::create(WindowOptions options) {
  glfwSetErrorCallback(report_glfw_error);
  if (glfwInit() != GLFW_TRUE) return unexpected(std::string("window error: cannot open the display"));
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  GLFWwindow* window = glfwCreateWindow(kInitialWidth, kInitialHeight, kWindowTitle, nullptr, nullptr);
  if (window == nullptr) {
    glfwTerminate();
    return unexpected(std::string("window error: cannot create the window"));
  }
  glfwSetWindowSizeLimits(window, kMinWidth, kMinHeight, GLFW_DONT_CARE, GLFW_DONT_CARE);
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);
  set_icon(window, options.icon_png);
  const bool hidden = options.start_hidden;
  std::shared_ptr<MainWindow> w(new MainWindow(window, std::move(options)));
  glfwSetWindowUserPointer(window, w.get());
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
    static_cast<MainWindow*>(glfwGetWindowUserPointer(win))->redraw_ = true;
  });
  if (!hidden) glfwShowWindow(window);
  return w;
}

MainWindow::MainWindow(GLFWwindow* window, WindowOptions options)
    : window_(window), options_(std::move(options)) {}

MainWindow::~MainWindow() {
  glfwDestroyWindow(window_);
  glfwTerminate();
}

void MainWindow::request_redraw() {
  redraw_ = true;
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

void MainWindow::present() {
  std::string token;
  {
    std::lock_guard lock(token_mu_);
    token = std::exchange(pending_token_, {});
  }
  set_startup_id(window_, token);
  glfwShowWindow(window_);
  glfwRestoreWindow(window_);
  glfwFocusWindow(window_);
  redraw_ = true;
}

void MainWindow::draw_frame() {
  int width = 0;
  int height = 0;
  glfwGetFramebufferSize(window_, &width, &height);
  glViewport(0, 0, width, height);
  glClearColor(kBackground[0], kBackground[1], kBackground[2], 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  glfwSwapBuffers(window_);
}

void MainWindow::run() {
  while (!quit_) {
    glfwWaitEventsTimeout(kIdleRedrawSeconds);
    if (show_.exchange(false)) present();
    const bool visible = glfwGetWindowAttrib(window_, GLFW_VISIBLE) == GLFW_TRUE &&
                         glfwGetWindowAttrib(window_, GLFW_ICONIFIED) == GLFW_FALSE;
    // Nothing is drawn while hidden; visible, a frame at least every idle
    // period keeps countdowns and rates current.
    if (visible) {
      redraw_ = false;
      draw_frame();
      if (!drew_first_frame_) {
        drew_first_frame_ = true;
        if (options_.on_first_frame) options_.on_first_frame();
      }
    }
  }
}

}  // namespace tavo::app::ui
