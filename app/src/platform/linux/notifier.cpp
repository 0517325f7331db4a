// Toasts through the desktop's notification server (org.freedesktop.
// Notifications), spoken to with asynchronous GDBus calls from the desktop
// thread: that thread also serves the clipboard, the tray and the choosers,
// so it never waits for the server. Every call has a time-out and a
// cancellable; the server's ActionInvoked and NotificationClosed signals
// arrive on the same thread's loop.
#include "platform/notifier.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

constexpr char kServerName[] = "org.freedesktop.Notifications";
constexpr char kServerPath[] = "/org/freedesktop/Notifications";
constexpr char kServerInterface[] = "org.freedesktop.Notifications";
// Notify's expire_timeout: the server's own default.
constexpr gint32 kServerDefaultExpiry = -1;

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

NotifyError closed_error() { return {NotifyError::Kind::Failed, "closed"}; }

using ActionCallback = std::function<void(const std::string&)>;
using Done = std::function<void(Expected<void, NotifyError>)>;

struct ServerCaps {
  bool actions = false;
  bool body_markup = false;
};

struct Toast {
  std::string title;
  std::string body;
  std::vector<ToastAction> actions;
  ActionCallback on_action;
  Done done;  // may be empty
  void finish(Expected<void, NotifyError> r) const {
    if (done) done(std::move(r));
  }
};

// Everything the notifier keeps; used only on the desktop thread. The
// asynchronous calls' callbacks hold it through heap-allocated shared_ptr
// copies, the signal handlers through weak_ptr copies.
class Toasts : public std::enable_shared_from_this<Toasts> {
 public:
  explicit Toasts(std::chrono::milliseconds timeout)
      : timeout_ms_(static_cast<gint>(timeout.count())), cancel_(g_cancellable_new()) {}
  ~Toasts() {
    if (bus_ != nullptr) g_object_unref(bus_);
    g_object_unref(cancel_);
  }
  Toasts(const Toasts&) = delete;
  Toasts& operator=(const Toasts&) = delete;

  // Starts showing `toast`; its `done` runs later, on this thread.
  void show(Toast toast) {
    if (closed_) {
      toast.finish(unexpected(closed_error()));
      return;
    }
    auto shared = std::make_shared<Toast>(std::move(toast));
    with_bus([self = shared_from_this(), shared](const NotifyError* err) {
      if (err != nullptr) {
        shared->finish(unexpected(*err));
        return;
      }
      self->with_caps([self, shared](Expected<ServerCaps, NotifyError> caps) {
        if (!caps) {
          shared->finish(unexpected(caps.error()));
          return;
        }
        self->notify(*shared, *caps);
      });
    });
  }

  // What the server said it can do, asking it when the answer is not known.
  void with_caps(std::function<void(Expected<ServerCaps, NotifyError>)> then) {
    if (caps_) {
      then(*caps_);
      return;
    }
    if (closed_) {
      then(unexpected(closed_error()));
      return;
    }
    auto* call = new CapsCall{shared_from_this(), std::move(then), owner_generation_};
    g_dbus_connection_call(bus_, kServerName, kServerPath, kServerInterface, "GetCapabilities", nullptr,
                           G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms_, cancel_, on_caps, call);
  }

  // The known answer, if any.
  std::optional<ServerCaps> known_caps() const { return caps_; }

  // Connects to the session bus first if need be.
  void with_bus(std::function<void(const NotifyError*)> then) {
    if (closed_) {
      const NotifyError e = closed_error();
      then(&e);
      return;
    }
    if (bus_ != nullptr) {
      then(nullptr);
      return;
    }
    waiting_for_bus_.push_back(std::move(then));
    if (waiting_for_bus_.size() > 1) return;  // already connecting
    g_bus_get(G_BUS_TYPE_SESSION, cancel_, on_bus, new std::shared_ptr<Toasts>(shared_from_this()));
  }

  // Ends every call under way and drops the toasts' callbacks; none runs
  // afterwards. Idempotent.
  void close() {
    if (closed_) return;
    closed_ = true;
    live_.clear();
    g_cancellable_cancel(cancel_);
    if (bus_ != nullptr) {
      for (guint* sub : {&action_sub_, &closed_sub_}) {
        if (*sub != 0) g_dbus_connection_signal_unsubscribe(bus_, *sub);
        *sub = 0;
      }
    }
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    watch_ = 0;
  }

 private:
  struct CapsCall {
    std::shared_ptr<Toasts> self;
    std::function<void(Expected<ServerCaps, NotifyError>)> then;
    unsigned generation;
  };
  struct NotifyCall {
    std::shared_ptr<Toasts> self;
    Toast toast;
    bool with_actions;
  };

  static void on_bus(GObject*, GAsyncResult* res, gpointer data) {
    std::unique_ptr<std::shared_ptr<Toasts>> holder(static_cast<std::shared_ptr<Toasts>*>(data));
    Toasts& self = **holder;
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_finish(res, &err);
    std::vector<std::function<void(const NotifyError*)>> waiting;
    waiting.swap(self.waiting_for_bus_);
    if (bus == nullptr || self.closed_) {
      // Without a session bus there is no notification server to reach.
      const NotifyError e = self.closed_ ? closed_error() : NotifyError{NotifyError::Kind::NoServer, err->message};
      if (err != nullptr) g_error_free(err);
      if (bus != nullptr) g_object_unref(bus);
      for (auto& w : waiting) w(&e);
      return;
    }
    self.bus_ = bus;
    self.subscribe();
    for (auto& w : waiting) w(nullptr);
  }

  // Before the first question to the server: its signals, and who owns its
  // name, so that an answer is forgotten when another server takes over.
  void subscribe() {
    for (auto [sub, member] : {std::pair{&action_sub_, "ActionInvoked"}, std::pair{&closed_sub_, "NotificationClosed"}}) {
      *sub = g_dbus_connection_signal_subscribe(bus_, kServerName, kServerInterface, member, kServerPath, nullptr,
                                                G_DBUS_SIGNAL_FLAGS_NONE, on_signal, new std::weak_ptr<Toasts>(weak_from_this()),
                                                delete_weak);
    }
    watch_ = g_bus_watch_name_on_connection(bus_, kServerName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_owner, on_no_owner,
                                            new std::weak_ptr<Toasts>(weak_from_this()), delete_weak);
  }

  static void delete_weak(gpointer data) { delete static_cast<std::weak_ptr<Toasts>*>(data); }

  static std::shared_ptr<Toasts> lock(gpointer data) { return static_cast<std::weak_ptr<Toasts>*>(data)->lock(); }

  // A server that was replaced may read markup or show buttons where the
  // old one did not: ask again. Its toasts went with it.
  void owner_changed(const gchar* owner) {
    if (owner_ == (owner != nullptr ? owner : "")) return;
    owner_ = owner != nullptr ? owner : "";
    caps_.reset();
    ++owner_generation_;
    live_.clear();
  }

  static void on_owner(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
    if (auto self = lock(data)) self->owner_changed(owner);
  }
  static void on_no_owner(GDBusConnection*, const gchar*, gpointer data) {
    if (auto self = lock(data)) self->owner_changed(nullptr);
  }

  static void on_caps(GObject* source, GAsyncResult* res, gpointer data) {
    std::unique_ptr<CapsCall> call(static_cast<CapsCall*>(data));
    Toasts& self = *call->self;
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
    if (reply == nullptr) {
      const bool cancelled = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED);
      NotifyError e = cancelled ? closed_error() : classify(err);
      g_error_free(err);
      // A server that cannot say what it does is taken to do nothing extra.
      if (e.kind == NotifyError::Kind::Failed && !cancelled) {
        call->then(ServerCaps{});
      } else {
        call->then(unexpected(std::move(e)));
      }
      return;
    }
    ServerCaps found;
    GVariantIter* it = nullptr;
    g_variant_get(reply, "(as)", &it);
    const gchar* cap = nullptr;
    while (g_variant_iter_loop(it, "&s", &cap)) {
      found.actions = found.actions || std::strcmp(cap, "actions") == 0;
      found.body_markup = found.body_markup || std::strcmp(cap, "body-markup") == 0;
    }
    g_variant_iter_free(it);
    g_variant_unref(reply);
    // Kept only when the server that answered still owns the name.
    if (call->generation == self.owner_generation_ && !self.closed_) self.caps_ = found;
    call->then(found);
  }

  // Bodies carry device and file names: a server that reads markup in
  // bodies must show them as text, never as links or formatting.
  static std::string as_plain_text(const ServerCaps& caps, const std::string& body) {
    if (!caps.body_markup) return body;
    gchar* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
    std::string out(escaped);
    g_free(escaped);
    return out;
  }

  void notify(const Toast& toast, const ServerCaps& caps) {
    if (closed_) {
      toast.finish(unexpected(closed_error()));
      return;
    }
    // A server without buttons gets the toast plain: they would never show.
    const bool with_actions = caps.actions && !toast.actions.empty();
    const std::string body = as_plain_text(caps, toast.body);
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    if (with_actions) {
      for (const ToastAction& a : toast.actions) {
        g_variant_builder_add(&actions, "s", a.id.c_str());
        g_variant_builder_add(&actions, "s", a.label.c_str());
      }
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "sender-pid", g_variant_new_int64(::getpid()));
    GVariant* args = g_variant_new("(susssasa{sv}i)", kToastAppName, 0u, "", toast.title.c_str(), body.c_str(),
                                   &actions, &hints, kServerDefaultExpiry);
    g_dbus_connection_call(bus_, kServerName, kServerPath, kServerInterface, "Notify", args, G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NONE, timeout_ms_, cancel_, on_notified,
                           new NotifyCall{shared_from_this(), toast, with_actions});
  }

  static void on_notified(GObject* source, GAsyncResult* res, gpointer data) {
    std::unique_ptr<NotifyCall> call(static_cast<NotifyCall*>(data));
    Toasts& self = *call->self;
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
    if (reply == nullptr) {
      NotifyError e = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED) ? closed_error() : classify(err);
      g_error_free(err);
      call->toast.finish(unexpected(std::move(e)));
      return;
    }
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    // Kept until it closes or one of its buttons is pressed.
    if (call->with_actions && call->toast.on_action && !self.closed_) {
      self.live_[id] = std::move(call->toast.on_action);
    }
    call->toast.finish({});
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
                        GVariant* params, gpointer data) {
    auto self = lock(data);
    if (!self || self->closed_) return;
    if (std::strcmp(member, "ActionInvoked") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
      guint32 id = 0;
      const gchar* action = nullptr;
      g_variant_get(params, "(u&s)", &id, &action);
      auto it = self->live_.find(id);
      if (it == self->live_.end()) return;
      // Once: the toast is forgotten before its callback runs.
      ActionCallback cb = std::move(it->second);
      self->live_.erase(it);
      if (cb) cb(action);
    } else if (std::strcmp(member, "NotificationClosed") == 0 &&
               g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
      guint32 id = 0, reason = 0;
      g_variant_get(params, "(uu)", &id, &reason);
      self->live_.erase(id);
    }
  }

  const gint timeout_ms_;
  GCancellable* const cancel_;  // cancelled by close()
  GDBusConnection* bus_ = nullptr;
  std::vector<std::function<void(const NotifyError*)>> waiting_for_bus_;
  guint action_sub_ = 0;
  guint closed_sub_ = 0;
  guint watch_ = 0;
  std::string owner_;               // the server's unique name; empty when none
  unsigned owner_generation_ = 0;   // raised whenever owner_ changes
  std::optional<ServerCaps> caps_;  // the current owner's answer, once it gave one
  std::map<guint32, ActionCallback> live_;  // toasts with buttons, by the server's id
  bool closed_ = false;
};

class GdbusNotifier final : public Notifier {
 public:
  GdbusNotifier(DesktopThread& desktop, NotifierOptions options)
      : desktop_(desktop), options_(options), toasts_(std::make_shared<Toasts>(options.timeout)) {}

  ~GdbusNotifier() override {
    // Calls under way end and open toasts lose their callbacks now, on the
    // thread that owns them.
    auto toasts = toasts_;
    if (!desktop_.call([toasts] { toasts->close(); }, options_.timeout)) {
      desktop_.post([toasts] { toasts->close(); });
    }
  }

  bool supports_actions() override {
    if (desktop_.on_thread()) {
      // Not known yet: say yes; show_with_actions shows the toast plain if
      // the server turns out to have no buttons.
      const auto caps = toasts_->known_caps();
      return !caps || caps->actions;
    }
    auto r = desktop_.call_async<bool>(
        [toasts = toasts_](Reply<bool> reply) {
          toasts->with_bus([toasts, reply](const NotifyError* err) {
            if (err != nullptr) {
              reply(false);
              return;
            }
            toasts->with_caps([reply](Expected<ServerCaps, NotifyError> caps) { reply(caps && caps->actions); });
          });
        },
        options_.timeout);
    return r && *r;
  }

  Expected<void, NotifyError> show(std::string_view title, std::string_view body) override {
    return show_with_actions(title, body, {}, nullptr);
  }

  Expected<void, NotifyError> show_with_actions(std::string_view title, std::string_view body,
                                                std::vector<ToastAction> actions,
                                                ActionCallback on_action_cb) override {
    Toast toast{std::string(title), std::string(body), std::move(actions), std::move(on_action_cb), nullptr};
    if (desktop_.on_thread()) {
      toasts_->show(std::move(toast));
      return {};
    }
    using Result = Expected<void, NotifyError>;
    auto r = desktop_.call_async<Result>(
        [toasts = toasts_, toast = std::move(toast)](Reply<Result> reply) mutable {
          toast.done = [reply](Result result) { reply(std::move(result)); };
          toasts->show(std::move(toast));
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
  DesktopThread& desktop_;
  NotifierOptions options_;
  // Shared with work still queued on the desktop thread; used only there.
  std::shared_ptr<Toasts> toasts_;
};

}  // namespace

std::unique_ptr<Notifier> make_notifier(DesktopThread& desktop, NotifierOptions options) {
  return std::make_unique<GdbusNotifier>(desktop, options);
}

}  // namespace tavo::platform
