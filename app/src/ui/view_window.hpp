// What the window shows around its pages: the navigation rows and their
// badge, the connection summary, the version, and the status overlay.
//
// Like every view_*.hpp, this is pure functions of their arguments (no
// toolkit, no backend calls, no clock of its own), tested without a window;
// the drawing code only draws what they return.
//
// Thread safety: all functions are reentrant; none keeps state.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/backend.hpp"

namespace tavo::app::ui {

// ---- Status overlay, clipboard notice, navigation ---------------------------

// How long a transient message stays after it was set: shown while it is
// less than this many whole seconds old.
inline constexpr std::chrono::seconds kStatusShownFor{5};
inline constexpr std::chrono::seconds kClipboardNoticeShownFor{30};

// The message's text while it is shown, else none.
std::optional<std::string> shown_message(const std::optional<TimedMessage>& message, Instant now,
                                         std::chrono::seconds shown_for);
std::optional<std::string> shown_status(const AppState& state, Instant now);
std::optional<std::string> shown_clipboard_notice(const AppState& state, Instant now);

enum class Page : std::uint8_t { Devices, Transfers, Settings, HowToUse };
// The navigation rows, top to bottom.
inline constexpr Page kPages[] = {Page::Devices, Page::Transfers, Page::Settings, Page::HowToUse};
// "Devices", "Transfers", "Settings", "How to use".
std::string_view page_label(Page page);
// Offer banners head every page but Transfers, which lists offers itself.
bool shows_offer_banners(Page page);
// The first page from TAVO_PAGE (null when unset): "transfers", "settings"
// and "help", compared exactly; anything else is Devices.
Page page_from_env(const char* value);

// The Transfers row's badge: the number of waiting offers, none at 0.
std::optional<std::string> offer_badge(std::size_t pending_offers);
// Under the navigation: "No device connected", "1 device connected",
// "N devices connected".
std::string connection_summary(std::size_t connected);
// "Version 1.0.1".
std::string version_line();

}  // namespace tavo::app::ui
