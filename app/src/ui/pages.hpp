// The pages of the central area and the window-level flows they share (the
// send flow, the "Send to…" dialog, the offer banners). Each page draws the
// backend's state as it is this frame and calls the backend's commands; what
// the window keeps between frames lives in WindowState.
//
// Thread safety: main (window) thread only, inside an ImGui frame, except
// UiTasks::post.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backend.hpp"
#include "settings_paths.hpp"
#include "ui/view_logic.hpp"

namespace tavo::platform {
class FileDialogs;
class Opener;
}  // namespace tavo::platform

namespace tavo::app::ui {

// Work that finished on another thread (a chooser's answer) and must touch
// window state: kept here and run on the main thread at the start of the
// next frame, which `wake` asks for.
class UiTasks {
 public:
  explicit UiTasks(std::function<void()> wake) : wake_(std::move(wake)) {}
  // Any thread.
  void post(std::function<void()> task);
  // Main thread: runs what was posted, in order.
  void run_pending();

 private:
  std::function<void()> wake_;
  std::mutex mu_;
  std::vector<std::function<void()>> tasks_;  // guarded by mu_
};

// The pairing QR code as last drawn: rebuilt only when the URI changes.
struct QrCache {
  std::string uri;
  unsigned texture = 0;  // OpenGL texture, 0: none
  int side = 0;          // texture side in pixels
};

// Start at sign-in as the switch last asked for it. The entry is written
// away from the window's thread; a flip that overtakes a write still ends
// with the newest wish on disk, since each write takes the newest under the
// lock.
struct AutostartWrites {
  std::mutex mu;              // held around one write of the entry
  std::atomic<bool> wanted{false};
};

// What the window keeps between frames for its pages.
struct WindowState {
  Page page = Page::Devices;
  // The "Start Tavo when I sign in" switch, read once at creation.
  bool autostart = false;
  std::shared_ptr<AutostartWrites> autostart_writes = std::make_shared<AutostartWrites>();
  // The "Send to…" dialog is open while files wait here.
  std::vector<std::filesystem::path> pending_files;
  std::set<std::string> selection;  // device ids ticked in the dialog
  // The device whose row asks "Remove this device?", if any.
  std::optional<std::string> confirm_removal;
  QrCache qr;
};

// Everything a page draws from and acts on.
struct PageContext {
  Backend& backend;
  WindowState& state;
  // Native choosers and the opener; none where they could not be made (the
  // buttons that need them then say so through the status text).
  platform::FileDialogs* dialogs = nullptr;
  platform::Opener* opener = nullptr;
  UiTasks& tasks;
  // For start at sign-in and the user's folders.
  EnvLookup env;
  unsigned logo_texture = 0;  // 0: no logo
};

// ---- Devices page and pairing screen (page_devices.cpp) --------------------
void draw_devices_page(PageContext& ctx);
// Files dropped on the window or chosen with "Choose files…": an error
// status, a direct send, or the "Send to…" dialog.
void send_flow(PageContext& ctx, std::vector<std::filesystem::path> paths);
// Drawn by the window over every page while files are pending.
void draw_send_to_dialog(PageContext& ctx);
// Frees the page's textures (the QR code); the OpenGL context is current.
void release_devices_textures(WindowState& state);

// ---- Transfers page and offer banners (page_transfers.cpp) ----------------
// One banner per waiting offer, at the top of every page but Transfers.
void draw_offer_banners(PageContext& ctx);
void draw_transfers_page(PageContext& ctx);

// ---- Settings, How to use and About (page_settings.cpp) -------------------
void draw_settings_page(PageContext& ctx);
void draw_help_page(PageContext& ctx);

}  // namespace tavo::app::ui
