/*
 * Turns the window's state and a few counts into the text and choices drawn around the pages. Both
 * timed messages pass through one age test, differing only in the field read and the time limit.
 */
#include "ui/view_window.hpp"

#include "tavo/version.hpp"

namespace tavo::app::ui {

// ---- Status overlay, clipboard notice, navigation ---------------------------

std::optional<std::string> shown_message(const std::optional<TimedMessage>& message, Instant now,
                                         std::chrono::seconds shown_for) {
  // Must come first: the age below reads message->at, which an empty optional does not have.
  if (!message) return std::nullopt;
  // Whole seconds: a message set 4.9 s ago is 4 s old and still shown.
  const auto age = std::chrono::floor<std::chrono::seconds>(now - message->at);
  // With a limit of 5, an age of exactly 5 s hides the text. A message stamped later than `now`
  // has a negative age and is shown.
  if (age >= shown_for) return std::nullopt;
  return message->text;
}

std::optional<std::string> shown_status(const AppState& state, Instant now) {
  return shown_message(state.status, now, kStatusShownFor);
}

std::optional<std::string> shown_clipboard_notice(const AppState& state, Instant now) {
  return shown_message(state.clipboard_notice, now, kClipboardNoticeShownFor);
}

std::string_view page_label(Page page) {
  switch (page) {
    case Page::Devices: return "Devices";
    case Page::Transfers: return "Transfers";
    case Page::Settings: return "Settings";
    case Page::HowToUse: return "How to use";
  }
  // Reached only by a value outside the enumerators; with no default case, compilers can warn
  // about an unlabelled new page.
  return "";
}

bool shows_offer_banners(Page page) { return page != Page::Transfers; }

Page page_from_env(const char* value) {
  // Building a string_view from a null pointer is undefined, so null is handled first.
  if (value == nullptr) return Page::Devices;
  const std::string_view v(value);
  if (v == "transfers") return Page::Transfers;
  if (v == "settings") return Page::Settings;
  if (v == "help") return Page::HowToUse;
  return Page::Devices;
}

std::optional<std::string> offer_badge(std::size_t pending_offers) {
  if (pending_offers == 0) return std::nullopt;
  // Not capped: 120 offers give "120".
  return std::to_string(pending_offers);
}

std::string connection_summary(std::size_t connected) {
  if (connected == 0) return "No device connected";
  if (connected == 1) return "1 device connected";
  return std::to_string(connected) + " devices connected";
}

std::string version_line() { return std::string("Version ") + kAppVersion; }

}  // namespace tavo::app::ui
