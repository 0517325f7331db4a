// The toasts: which ones the core's events raise and in what words, and
// showing them from the desktop thread under the name "Tavo". Nothing here
// waits for the notification service: its calls are asynchronous, and a
// toast that could not be shown is dropped (the window shows the same news).
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/desktop_thread.hpp"
#include "platform/notifier.hpp"
#include "tavo/transfer_info.hpp"

namespace tavo::app {

struct ToastText {
  std::string title;
  std::string body;
  bool operator==(const ToastText&) const = default;
};

// The toast a transfer's new state calls for, the body naming its files:
// "<peer> wants to send you files" for an incoming offer, "Received" for a
// completed incoming transfer, "Transfer failed" for a failure either way;
// none for the rest.
std::optional<ToastText> transfer_toast(const TransferInfo& info);

// An incoming transfer waiting for this user's answer: its toast has Accept
// and Decline, and the window is shown with the same question.
bool is_incoming_offer(const TransferInfo& info);

class Toasts {
 public:
  // REQUIRES: `desktop` outlives this.
  Toasts(platform::DesktopThread* desktop, std::shared_ptr<platform::Notifier> notifier);

  void show(std::string title, std::string body);
  // With Accept and Decline where the notification server shows buttons
  // (else plain: the window has them); `answer(true)` for Accept,
  // `answer(false)` for Decline, on the desktop thread.
  void show_offer(ToastText text, std::function<void(bool accept)> answer);

 private:
  platform::DesktopThread* const desktop_;
  const std::shared_ptr<platform::Notifier> notifier_;
};

}  // namespace tavo::app
