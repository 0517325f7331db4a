/*
 * Turns transfer states into toast wording and posts toasts to the desktop thread. The choice of
 * words is a pure function of the transfer, while showing is left to two methods that discard the
 * results of the post and of the notifier. Each posted task holds its own reference to the
 * notifier and owns its strings, so it does not depend on the Toasts object still existing when it
 * runs.
 */
#include "backend/toasts.hpp"

#include <utility>
#include <vector>

namespace tavo::app {
namespace {

// These ids come back when a button is pressed; the labels beside them in `show_offer` can change
// freely.
constexpr char kAcceptAction[] = "accept";
constexpr char kDeclineAction[] = "decline";

// Two names give "a.txt, b.txt"; an empty list gives an empty string.
std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

}  // namespace

bool is_incoming_offer(const TransferInfo& info) {
  return info.direction == Direction::Incoming && info.state == TransferState::Offered;
}

std::optional<ToastText> transfer_toast(const TransferInfo& info) {
  if (is_incoming_offer(info)) return ToastText{info.peer_name + " wants to send you files", join_names(info.names)};
  if (info.direction == Direction::Incoming && info.state == TransferState::Completed) {
    return ToastText{"Received", join_names(info.names)};
  }
  // Direction is not checked here, unlike above: a failure is told either way, but an outgoing
  // completion falls through to no toast.
  if (info.state == TransferState::Failed) return ToastText{"Transfer failed", join_names(info.names)};
  return std::nullopt;
}

Toasts::Toasts(platform::DesktopThread* desktop, std::shared_ptr<platform::Notifier> notifier)
    : desktop_(desktop), notifier_(std::move(notifier)) {}

void Toasts::show(std::string title, std::string body) {
  (void)desktop_->post([notifier = notifier_, title = std::move(title), body = std::move(body)] {
    (void)notifier->show(title, body);
  });
}

void Toasts::show_offer(ToastText text, std::function<void(bool accept)> answer) {
  // An action id other than these two leaves `answer` uncalled. `answer` must hold a function,
  // since calling an empty one throws.
  auto on_action = [answer = std::move(answer)](const std::string& action) {
    if (action == kAcceptAction) answer(true);
    if (action == kDeclineAction) answer(false);
  };
  std::vector<platform::ToastAction> actions = {{kAcceptAction, "Accept"}, {kDeclineAction, "Decline"}};
  (void)desktop_->post([notifier = notifier_, text = std::move(text), actions = std::move(actions),
                        on_action = std::move(on_action)]() mutable {
    // On the desktop thread an unknown answer counts as yes, and
    // show_with_actions shows the toast plain on a server without buttons.
    if (notifier->supports_actions()) {
      (void)notifier->show_with_actions(text.title, text.body, std::move(actions), std::move(on_action));
    } else {
      (void)notifier->show(text.title, text.body);
    }
  });
}

}  // namespace tavo::app
