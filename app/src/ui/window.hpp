// The main window: GLFW with OpenGL and Dear ImGui, on the main thread. Each
// frame rebuilds the whole window from the backend's state: the navigation
// panel on the left, the current page in the central area, the status
// overlay. Closing it hides it (the application lives in the tray); the
// backend, the tray and a second launch bring it back through show_window.
//
// Thread safety: create, run and everything they call back happen on the
// main thread. request_redraw, show_window, show_for_launch and request_quit
// may be called from any thread: they set a flag and wake the loop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <vector>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "backend/backend.hpp"
#include "settings/paths.hpp"
#include "ui/pages.hpp"
#include "ui/view_window.hpp"
#include "tavo/expected.hpp"

struct GLFWwindow;

namespace tavo::app::ui {

inline constexpr int kInitialWidth = 980;
inline constexpr int kInitialHeight = 660;
inline constexpr int kMinWidth = 820;
inline constexpr int kMinHeight = 560;
inline constexpr char kWindowTitle[] = "Tavo";
// Redraws at least this often even when nothing happened (countdowns,
// transfer rates), and never busy-loops.
inline constexpr double kIdleRedrawSeconds = 0.5;

// Counted since the window was made, for the debug trace and benchmarks.
struct FrameStats {
  std::uint64_t frames = 0;
  std::uint64_t redraw_requests = 0;
  double build_seconds = 0;  // building this frame's draw lists (the pages' work)
  double draw_seconds = 0;   // building, rendering and presenting it
};

struct WindowOptions {
  bool start_hidden = false;
  // The window icon as PNG bytes; none when empty or undecodable.
  std::span<const std::uint8_t> icon_png;
  // Whether a tray can bring the window back. Without one, closing the
  // window minimises it instead of hiding it, so it stays reachable.
  std::function<bool()> tray_available;
  // Called once, after the first frame is on screen (start-up timing).
  std::function<void()> on_first_frame;
  // Called after every frame, on the main thread.
  std::function<void(const FrameStats&)> on_frame;
  // The state the window shows and the commands its pages give. REQUIRED;
  // outlives the window.
  Backend* backend = nullptr;
  // Native choosers and the opener; each may be none (outlive the window).
  platform::FileDialogs* dialogs = nullptr;
  platform::Opener* opener = nullptr;
  // For start at sign-in and the user's folders.
  EnvLookup env = process_env();
  // The page shown first (page_from_env of TAVO_PAGE at start-up).
  Page first_page = Page::Devices;
};

class MainWindow final : public WindowContext {
 public:
  // Opens the display and, unless the window starts hidden, creates the
  // window (else the first show does). Fails with "window error: …" when
  // there is no display or no OpenGL, and with "logo" when the icon does not
  // decode.
  static Expected<std::shared_ptr<MainWindow>, std::string> create(WindowOptions options);
  ~MainWindow() override;

  // Draws frames until request_quit; returns on the main thread.
  void run();

  void request_redraw() override;
  void show_window() override;
  // show_window for a second launch: `token` (its activation token, maybe
  // empty) is handed to the window system first, so the desktop lets this
  // window take focus.
  void show_for_launch(std::string token);
  void request_quit();
  // As if the user closed the window (benchmarks and tests).
  void request_hide();

 private:
  explicit MainWindow(WindowOptions options);
  // The GLFW window, its OpenGL context and ImGui; main thread, once.
  Expected<void, std::string> make_window();
  void present();
  bool visible() const;
  void draw_frame();
  void draw_window(PageContext& ctx);
  void rescale_if_needed();

  GLFWwindow* window_ = nullptr;  // none until first shown
  const WindowOptions options_;
  std::atomic<bool> quit_{false};
  std::atomic<bool> show_{false};
  std::atomic<bool> hide_{false};
  // The window system lost what was shown (exposed, shown again): the next
  // frame is rendered even when it looks the same.
  std::atomic<bool> repaint_{true};
  std::uint64_t shown_digest_ = 0;  // main thread
  std::atomic<std::uint64_t> redraw_requests_{0};
  std::uint64_t frames_ = 0;  // main thread
  double build_seconds_ = 0;  // of the last frame
  // Main thread only from here on.
  bool drew_first_frame_ = false;
  WindowState state_;
  UiTasks tasks_;
  std::vector<std::filesystem::path> dropped_;  // this frame's drop, if any
  unsigned logo_texture_ = 0;  // 0: no logo (no image given)
  bool rescale_ = false;       // the monitor's content scale changed
  std::mutex token_mu_;
  std::string pending_token_;  // guarded by token_mu_

  // Wakes the loop from a thread of its own. Under X11 waking it is a call
  // on the display connection, which waits while the main thread holds the
  // connection (putting a frame on screen in software takes milliseconds):
  // no caller of request_redraw or show_window waits for that. Wakes asked
  // for before one is sent are sent as one.
  class Waker {
   public:
    Waker();
    ~Waker();
    void wake();
    // Sends nothing more; returns once the thread has ended. Idempotent.
    void stop();

   private:
    void run();
    std::mutex mu_;
    std::condition_variable cv_;
    bool pending_ = false;  // guarded by mu_
    bool stop_ = false;     // guarded by mu_
    std::thread thread_;
  };
  Waker waker_;  // stopped first thing in the destructor
};

}  // namespace tavo::app::ui
