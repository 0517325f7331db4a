// Desktop toasts. Showing one is best effort: the caller learns whether it
// was shown, but nothing waits long for a notification server.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop_thread.hpp"
#include "tavo/expected.hpp"

namespace tavo::platform {

// The name every toast is shown under.
inline constexpr char kToastAppName[] = "Tavo";

struct NotifyError {
  enum class Kind {
    NoServer,  // no notification server on the session bus
    Timeout,   // the server (or the desktop thread) did not answer in time
    Failed,    // the server refused; `detail` says why
  };
  Kind kind = Kind::Failed;
  std::string detail;
  // "no notification server", "the notification server did not answer in
  // time", or "the notification could not be shown: <detail>".
  std::string text() const;
};

// A button on a toast: `id` comes back to the callback, `label` is shown.
struct ToastAction {
  std::string id;
  std::string label;
};

struct NotifierOptions {
  // How long show() waits for the notification server.
  std::chrono::milliseconds timeout{3000};
};

// Thread safety: show() may be called from any thread; action callbacks run
// on the desktop thread. The Notifier must outlive its toasts' callbacks
// only in the sense that destroying it drops them (none runs afterwards).
class Notifier {
 public:
  virtual ~Notifier() = default;

  virtual Expected<void, NotifyError> show(std::string_view title, std::string_view body) = 0;

  // A toast with buttons; `on_action(id)` runs when the user picks one. The
  // toast is forgotten once it closes or one of its actions ran.
  // Whether the notification server shows buttons on toasts (its
  // "actions" capability). Asked once and remembered; no answer means no.
  // Toasts that need an answer are shown plain where this is false, as
  // buttons would never appear.
  virtual bool supports_actions() = 0;

  virtual Expected<void, NotifyError> show_with_actions(
      std::string_view title, std::string_view body, std::vector<ToastAction> actions,
      std::function<void(const std::string& action_id)> on_action) = 0;
};

// Toasts through the desktop's notification service, shown from `desktop`.
// REQUIRES: `desktop` outlives the returned Notifier, and every Notifier of
// the process uses the same desktop thread: the notification library keeps
// one connection per process, and the server's answers (button presses)
// arrive on the thread that showed the first toast.
std::unique_ptr<Notifier> make_notifier(DesktopThread& desktop, NotifierOptions options = {});

}  // namespace tavo::platform
