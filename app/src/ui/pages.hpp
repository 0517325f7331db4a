// The pages of the central area, the navigation panel and status overlay
// around them, and the window-level flows they share (the send flow, the
// "Send to…" dialog, the offer banners). Each draws the backend's state as
// the window last copied it (PageViews, copied again only when the backend's
// revision moved) and calls the backend's commands; whatever else the window
// keeps between frames lives in WindowState.
//
// Thread safety: main (window) thread only, inside an ImGui frame, except
// UiTasks::post.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "backend/backend.hpp"
#include "settings/paths.hpp"
#include "settings/settings.hpp"
#include "ui/view_devices.hpp"
#include "ui/view_settings.hpp"
#include "ui/view_transfers.hpp"
#include "ui/view_window.hpp"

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

// The backend's state as the pages draw it, copied when the backend's
// revision moved (refresh_views, at the start of a frame), not every frame.
struct PageViews {
  std::uint64_t revision = 0;  // of the copy; 0: none yet
  AppState state;
  std::vector<DeviceItem> devices;   // paired devices in the page's order
  std::vector<TransferInfo> offers;  // incoming, waiting for an answer, in list order
  Settings settings;
};
// Copies the backend's state into `views` when its revision moved.
void refresh_views(const Backend& backend, PageViews& views);

// A text that changes only with a count, made again only when it changes,
// so an idle frame allocates nothing.
struct CountText {
  std::size_t count = SIZE_MAX;
  std::string text;
  const std::string& get(std::size_t n, std::string (*make)(std::size_t)) {
    if (n != count) {
      text = make(n);
      count = n;
    }
    return text;
  }
};

// What a transfer row draws that only changes with the transfer or the
// width.
struct TransferRowTexts {
  bool built = false;
  TransferState state{};
  std::uint64_t sent = 0;
  std::size_t saved = 0;
  float row_width = 0;
  std::vector<TransferAction> actions;
  float actions_width = 0;
  float text_width = 0;
  std::string names;  // each cut to text_width
  std::string detail;
  StateLabel label;
};

// Texts the Settings and How to use pages keep until their inputs change.
struct SettingsTexts {
  std::filesystem::path save_dir;
  std::string save_dir_text;
  bool save_dir_built = false;
  std::uint16_t port = 0;
  std::string this_pc;
  std::uint16_t help_port = 0;
  std::vector<HelpSection> help;
};

// What the window keeps between frames for its pages.
struct WindowState {
  Page page = Page::Devices;
  PageViews views;
  // The "Start Tavo when I sign in" switch, read once at creation.
  bool autostart = false;
  std::shared_ptr<AutostartWrites> autostart_writes = std::make_shared<AutostartWrites>();
  // The "Send to…" dialog is open while files wait here.
  std::vector<std::filesystem::path> pending_files;
  std::set<std::string> selection;  // device ids ticked in the dialog
  // The device whose row asks "Remove this device?", if any.
  std::optional<std::string> confirm_removal;
  QrCache qr;

  // Texts kept so an idle frame does not make them again.
  CountText offer_badge;         // the Transfers row's
  CountText connection_summary;  // under the navigation
  CountText devices_subtitle;
  CountText send_label;          // the "Send to…" dialog's button
  SettingsTexts settings_texts;
  // The Transfers page: each listed row's bottom, newest first, and the
  // texts of the rows in view.
  std::vector<float> transfer_row_ends;
  std::unordered_map<std::string, TransferRowTexts> transfer_texts;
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

// ---- Around the pages (navigation.cpp, overlay.cpp) ------------------------
// The panel on the left: logo, a row per page, the connection summary.
void draw_navigation(PageContext& ctx);
// The central area: the offer banners and the current page.
void draw_current_page(PageContext& ctx);
// The status line over every page while a status is shown.
void draw_status_overlay(PageContext& ctx);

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
