// Desktop toasts. Showing one is best effort. The desktop thread never
// waits for the notification server: it only starts calls, each with a
// time-out. A caller on another thread may wait for the answer, up to the
// time-out, to learn whether the toast was shown.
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
  // How long each call to the notification server may take, and how long a
  // caller off the desktop thread waits for its answer.
  std::chrono::milliseconds timeout{3000};
};

// Thread safety: every member may be called from any thread; action
// callbacks run on the desktop thread. Destroying the Notifier drops the
// toasts' callbacks (none runs afterwards).
//
// Called off the desktop thread, show() and show_with_actions() wait for
// the server's answer (at most the time-out) and return it. Called on the
// desktop thread they cannot wait: they send the toast on its way and
// return success at once; a failure then goes unreported.
class Notifier {
 public:
  virtual ~Notifier() = default;

  virtual Expected<void, NotifyError> show(std::string_view title, std::string_view body) = 0;

  // Whether the notification server shows buttons on toasts (its "actions"
  // capability). The answer is remembered until another server takes over
  // the name. Off the desktop thread the server is asked when the answer is
  // not known (no answer means no); on the desktop thread nothing is asked
  // and an unknown answer is yes, since show_with_actions() itself shows
  // the toast plain on a server without buttons.
  virtual bool supports_actions() = 0;

  // A toast with buttons; `on_action(id)` runs when the user picks one. The
  // toast is forgotten once it closes or one of its actions ran. On a server
  // without buttons it is shown plain, as they would never appear.
  virtual Expected<void, NotifyError> show_with_actions(
      std::string_view title, std::string_view body, std::vector<ToastAction> actions,
      std::function<void(const std::string& action_id)> on_action) = 0;
};

// Toasts through the desktop's notification service, shown from `desktop`;
// the server's answers (button presses) arrive on that thread.
// REQUIRES: `desktop` outlives the returned Notifier.
std::unique_ptr<Notifier> make_notifier(DesktopThread& desktop, NotifierOptions options = {});

}  // namespace tavo::platform
