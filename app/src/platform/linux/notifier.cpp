// Toasts through libnotify (org.freedesktop.Notifications), always called on
// the desktop thread: libnotify's D-Bus proxy then delivers the server's
// ActionInvoked and NotificationClosed signals to that thread's loop.
#include "platform/notifier.hpp"

#include <libnotify/notify.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavo::platform {

std::string NotifyError::text() const {
  switch (kind) {
    case Kind::NoServer: return "no notification server";
    case Kind::Timeout: return "the notification server did not answer in time";
    case Kind::Failed: return "the notification could not be shown: " + detail;
  }
  return "the notification could not be shown";
}

namespace {

NotifyError classify(const GError* err) {
  if (err->domain == G_DBUS_ERROR) {
    switch (err->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        return {NotifyError::Kind::NoServer, err->message};
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
        return {NotifyError::Kind::Timeout, err->message};
      default: break;
    }
  }
  if (err->domain == G_IO_ERROR && err->code == G_IO_ERROR_TIMED_OUT) {
    return {NotifyError::Kind::Timeout, err->message};
  }
  return {NotifyError::Kind::Failed, err->message};
}

// Toasts with buttons, kept alive until they close so their callbacks can
// run. Touched only on the desktop thread.
struct Toasts : std::enable_shared_from_this<Toasts> {
  using Callback = std::function<void(const std::string&)>;
  struct Entry {
    NotifyNotification* toast;
    Callback on_action;
  };
  struct ServerCaps {
    bool actions = false;
    bool body_markup = false;
  };
  DesktopThread* desktop;
  std::map<NotifyNotification*, Entry> live;
  bool closed = false;
  // The server's capabilities, once it answered.
  std::optional<ServerCaps> caps;

  // Asks the server the first time it answers; until then every call asks,
  // and a failed query counts as a server without capabilities.
  ServerCaps server_caps() {
    if (caps) return *caps;
    if (!notify_is_initted()) notify_init(kToastAppName);
    GList* list = notify_get_server_caps();
    if (list == nullptr) return {};
    ServerCaps found;
    for (GList* c = list; c != nullptr; c = c->next) {
      const std::string_view cap(static_cast<const char*>(c->data));
      found.actions = found.actions || cap == "actions";
      found.body_markup = found.body_markup || cap == "body-markup";
    }
    g_list_free_full(list, g_free);
    caps = found;
    return found;
  }

  void forget(NotifyNotification* n) {
    auto it = live.find(n);
    if (it == live.end()) return;
    g_signal_handlers_disconnect_by_data(n, this);
    g_object_unref(n);
    live.erase(it);
  }
  void clear() {
    while (!live.empty()) forget(live.begin()->first);
    closed = true;
  }
};

void on_action(NotifyNotification* n, char* action, gpointer p) {
  auto* toasts = static_cast<Toasts*>(p);
  auto it = toasts->live.find(n);
  if (it == toasts->live.end()) return;
  Toasts::Callback cb = it->second.on_action;
  // libnotify still uses the toast after this returns: let go of it later.
  it->second.on_action = nullptr;
  toasts->desktop->post([self = toasts->shared_from_this(), n] { self->forget(n); });
  if (cb) cb(action);
}

void on_closed(NotifyNotification* n, gpointer p) {
  auto* toasts = static_cast<Toasts*>(p);
  toasts->desktop->post([self = toasts->shared_from_this(), n] { self->forget(n); });
}

class LibnotifyNotifier final : public Notifier {
 public:
  LibnotifyNotifier(DesktopThread& desktop, NotifierOptions options)
      : desktop_(desktop), options_(options), toasts_(std::make_shared<Toasts>()) {
    toasts_->desktop = &desktop;
  }

  ~LibnotifyNotifier() override {
    // Toasts still open lose their callbacks now, on the thread that owns them.
    auto toasts = toasts_;
    if (!desktop_.call([toasts] { toasts->clear(); }, options_.timeout)) {
      desktop_.post([toasts] { toasts->clear(); });
    }
  }

  bool supports_actions() override {
    auto r = desktop_.call([toasts = toasts_] { return toasts->server_caps().actions; }, options_.timeout);
    return r && *r;
  }

  Expected<void, NotifyError> show(std::string_view title, std::string_view body) override {
    return show_with_actions(title, body, {}, nullptr);
  }

  Expected<void, NotifyError> show_with_actions(std::string_view title, std::string_view body,
                                                std::vector<ToastAction> actions,
                                                Toasts::Callback on_action_cb) override {
    // Everything is copied: after a time-out the work still runs later.
    auto r = desktop_.call(
        [toasts = toasts_, title = std::string(title), body = std::string(body),
         actions = std::move(actions), cb = std::move(on_action_cb)]() mutable {
          return show_now(*toasts, title, body, actions, std::move(cb));
        },
        options_.timeout);
    if (!r) {
      if (r.error().kind == DesktopError::Kind::Timeout) {
        return unexpected(NotifyError{NotifyError::Kind::Timeout, r.error().text()});
      }
      return unexpected(NotifyError{NotifyError::Kind::Failed, r.error().text()});
    }
    return std::move(*r);
  }

 private:
  // Bodies carry device and file names: a server that reads markup in
  // bodies must show them as text, never as links or formatting.
  static std::string as_plain_text(Toasts& toasts, const std::string& body) {
    if (!toasts.server_caps().body_markup) return body;
    gchar* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
    std::string out(escaped);
    g_free(escaped);
    return out;
  }

  static Expected<void, NotifyError> show_now(Toasts& toasts, const std::string& title,
                                              const std::string& body,
                                              const std::vector<ToastAction>& actions,
                                              Toasts::Callback cb) {
    if (toasts.closed) return unexpected(NotifyError{NotifyError::Kind::Failed, "closed"});
    if (!notify_is_initted()) notify_init(kToastAppName);
    const std::string shown_body = as_plain_text(toasts, body);
    NotifyNotification* n = notify_notification_new(title.c_str(), shown_body.c_str(), nullptr);
    notify_notification_set_app_name(n, kToastAppName);
    for (const auto& a : actions) {
      notify_notification_add_action(n, a.id.c_str(), a.label.c_str(), on_action, &toasts,
                                     nullptr);
    }
    GError* err = nullptr;
    if (!notify_notification_show(n, &err)) {
      NotifyError e = classify(err);
      g_error_free(err);
      g_object_unref(n);
      return unexpected(std::move(e));
    }
    if (actions.empty()) {
      g_object_unref(n);  // the server has it; nothing can come back
      return {};
    }
    g_signal_connect(n, "closed", G_CALLBACK(on_closed), &toasts);
    toasts.live.emplace(n, Toasts::Entry{n, std::move(cb)});
    return {};
  }

  DesktopThread& desktop_;
  NotifierOptions options_;
  // Shared with work still queued on the desktop thread; used only there.
  std::shared_ptr<Toasts> toasts_;
};

}  // namespace

std::unique_ptr<Notifier> make_notifier(DesktopThread& desktop, NotifierOptions options) {
  return std::make_unique<LibnotifyNotifier>(desktop, options);
}

}  // namespace tavo::platform
