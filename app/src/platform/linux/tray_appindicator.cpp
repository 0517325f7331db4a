// The tray icon as a StatusNotifierItem through ayatana-appindicator, built
// and used on the desktop thread (its menu is a GTK menu, exported over
// dbusmenu). Whether a host shows it is learnt from two sources: the
// indicator's connection state (registered with a StatusNotifierWatcher)
// and the watcher's IsStatusNotifierHostRegistered, read again whenever the
// indicator registers, a watcher appears, or the watcher announces a host.
#include "platform/tray.hpp"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "platform/linux/gtk_display.hpp"

namespace tavo::platform {

namespace {

namespace fs = std::filesystem;

// The item's Id, and the object path the indicator library serves it at
// (its fixed prefix and the Id with every other character than letters and
// digits turned into '_').
constexpr char kIndicatorId[] = "com.velk.tavo";
constexpr char kItemPath[] = "/org/ayatana/NotificationItem/com_velk_tavo";
// The icon's name in its own theme folder: not "tavo", so that an icon of
// that name installed in the user's theme never stands in for this one.
constexpr char kIconName[] = "tavo-tray";
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr char kWatcherInterface[] = "org.kde.StatusNotifierWatcher";

std::string errno_text(int err) { return std::strerror(err); }

// A private folder holding the icon file, removed with the object.
class IconFolder {
 public:
  static Expected<std::unique_ptr<IconFolder>, std::string> create(std::span<const std::uint8_t> png) {
    fs::path base;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
      base = runtime;
    } else {
      std::error_code ec;
      base = fs::temp_directory_path(ec);
      if (ec) base = "/tmp";
    }
    // mkdtemp makes a fresh folder of mode 0700 that no one else prepared.
    std::string pattern = (base / "tavo-tray-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      return unexpected("couldn't write the tray icon in " + base.string() + ": " + errno_text(errno));
    }
    auto folder = std::unique_ptr<IconFolder>(new IconFolder(pattern));
    const fs::path file = folder->file();
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return unexpected("couldn't write the tray icon " + file.string() + ": " + errno_text(errno));
    std::size_t done = 0;
    int err = 0;
    while (done < png.size()) {
      const ssize_t n = ::write(fd, png.data() + done, png.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = errno;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) return unexpected("couldn't write the tray icon " + file.string() + ": " + errno_text(err));
    return folder;
  }

  ~IconFolder() {
    std::error_code ec;
    fs::remove(file(), ec);
    fs::remove(dir_, ec);
  }
  IconFolder(const IconFolder&) = delete;
  IconFolder& operator=(const IconFolder&) = delete;

  const fs::path& dir() const { return dir_; }
  fs::path file() const { return dir_ / (std::string(kIconName) + ".png"); }

 private:
  explicit IconFolder(fs::path dir) : dir_(std::move(dir)) {}
  fs::path dir_;
};

// Nothing when `png` decodes as a PNG image; otherwise why not.
std::optional<std::string> icon_error(std::span<const std::uint8_t> png) {
  GError* err = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &err);
  if (loader == nullptr) {
    std::string text = std::string("the tray icon cannot be read: ") + (err ? err->message : "no PNG loader");
    g_clear_error(&err);
    return text;
  }
  const bool ok = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &err) &&
                  gdk_pixbuf_loader_close(loader, &err) && gdk_pixbuf_loader_get_pixbuf(loader) != nullptr;
  std::optional<std::string> out;
  if (!ok) {
    out = "the tray icon is not a PNG image";
    if (err != nullptr) *out += std::string(": ") + err->message;
    // A loader is closed even after a failed write; that error adds nothing.
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_clear_error(&err);
  g_object_unref(loader);
  return out;
}

// What the Tray and the GTK and D-Bus callbacks share. The callbacks hold
// it through heap-allocated shared_ptr copies, so it outlives any that
// arrive after teardown; `closed` tells them to do nothing.
struct TrayCore : std::enable_shared_from_this<TrayCore> {
  TrayCallbacks callbacks;
  TrayOptions options;
  fs::path icon_dir;

  // Desktop thread only.
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;  // our own reference
  gulong connection_handler = 0;
  GDBusConnection* bus = nullptr;  // null without a session bus
  GCancellable* cancel = nullptr;
  guint watcher_watch = 0;    // the watcher's bus name
  guint watcher_signals = 0;  // its host signals
  guint retry_timer = 0;
  int retries = 0;  // registrations from here since the item was last taken
  bool settled = false;                  // host_available() reflects the desktop
  std::optional<Reply<bool>> on_settle;  // make_tray waiting for `settled`
  bool closed = false;

  // Any thread.
  std::atomic<bool> registered{false};  // the indicator is registered with a watcher
  std::atomic<bool> host{false};        // the watcher reports a host

  void settle() {
    settled = true;
    if (on_settle) {
      (*on_settle)(true);
      on_settle.reset();
    }
  }

  void build_indicator();
  void drop_indicator();
  void probe_host();
  void on_probe(bool watcher, bool has_host);
  void arm_retry();
  void register_item();
  void teardown();
};

using CoreRef = std::shared_ptr<TrayCore>;

CoreRef* new_ref(TrayCore& core) { return new CoreRef(core.shared_from_this()); }
void delete_ref(gpointer data) { delete static_cast<CoreRef*>(data); }
void delete_ref_closure(gpointer data, GClosure*) { delete static_cast<CoreRef*>(data); }
TrayCore& core_of(gpointer data) { return **static_cast<CoreRef*>(data); }

void on_open(GtkMenuItem*, gpointer data) {
  TrayCore& core = core_of(data);
  if (!core.closed && core.callbacks.on_open) core.callbacks.on_open();
}

void on_quit(GtkMenuItem*, gpointer data) {
  TrayCore& core = core_of(data);
  if (!core.closed && core.callbacks.on_quit) core.callbacks.on_quit();
}

void on_connection_changed(AppIndicator*, gboolean connected, gpointer data) {
  TrayCore& core = core_of(data);
  if (core.closed) return;
  core.registered.store(connected != FALSE);
  if (!connected) return;
  // A watcher that took the item may be a new one: ask it about hosts.
  core.retries = 0;
  core.probe_host();
}

void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  TrayCore& core = core_of(data);
  if (!core.closed) core.probe_host();
}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  TrayCore& core = core_of(data);
  if (core.closed) return;
  core.registered.store(false);
  core.host.store(false);
  core.settle();
}

void on_watcher_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
                       GVariant*, gpointer data) {
  TrayCore& core = core_of(data);
  if (core.closed) return;
  if (std::strcmp(member, "StatusNotifierHostRegistered") == 0 ||
      std::strcmp(member, "StatusNotifierHostUnregistered") == 0) {
    core.probe_host();
  }
}

GtkWidget* menu_item(const char* label, GCallback handler, TrayCore& core) {
  // A plain label: no mnemonic, no accelerator.
  GtkWidget* item = gtk_menu_item_new_with_label(label);
  g_signal_connect_data(item, "activate", handler, new_ref(core), delete_ref_closure, GConnectFlags{});
  gtk_widget_show(item);
  return item;
}

void TrayCore::build_indicator() {
  menu = gtk_menu_new();
  g_object_ref_sink(menu);
  GtkWidget* open = menu_item(kTrayOpenLabel, G_CALLBACK(on_open), *this);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), open);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), menu_item(kTrayQuitLabel, G_CALLBACK(on_quit), *this));

  // Without a tray host the library shows a fallback icon, and on the way
  // reads past the end of the icon theme's search path list unless our icon
  // folder is on it already (a crash, seen with no watcher running): put it
  // there first, so the library finds it and stops.
  gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icon_dir.c_str());
  indicator = app_indicator_new(kIndicatorId, kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  connection_handler = g_signal_connect_data(indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                                             G_CALLBACK(on_connection_changed), new_ref(*this),
                                             delete_ref_closure, GConnectFlags{});
  app_indicator_set_icon_theme_path(indicator, icon_dir.c_str());
  app_indicator_set_icon_full(indicator, kIconName, kTrayTitle);
  app_indicator_set_title(indicator, kTrayTitle);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  // A click on the icon arrives as SecondaryActivate, which activates this item.
  app_indicator_set_secondary_activate_target(indicator, open);
  // The item registers with the watcher once it has a menu.
  app_indicator_set_menu(indicator, GTK_MENU(menu));
}

void TrayCore::drop_indicator() {
  if (indicator != nullptr) {
    g_signal_handler_disconnect(indicator, connection_handler);
    // Hosts hide a passive item: said first, in case the library keeps the
    // item alive (see arm_retry).
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
    // Takes the item and its menu off the bus.
    g_clear_object(&indicator);
  }
  if (menu != nullptr) {
    gtk_widget_destroy(menu);
    g_clear_object(&menu);
  }
  registered.store(false);
}

// Asks the watcher, if any, whether a host is registered.
void TrayCore::probe_host() {
  if (bus == nullptr) {
    settle();
    return;
  }
  g_dbus_connection_call(
      bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherInterface, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, cancel,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<CoreRef> ref(static_cast<CoreRef*>(data));
        GError* err = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &err);
        bool has_host = false;
        if (reply != nullptr) {
          GVariant* value = nullptr;
          g_variant_get(reply, "(v)", &value);
          has_host = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
          g_variant_unref(value);
          g_variant_unref(reply);
        }
        g_clear_error(&err);
        if (!(*ref)->closed) (*ref)->on_probe(reply != nullptr, has_host);
      },
      new_ref(*this));
}

// Settles once it is known that no host shows the item, or that one does.
void TrayCore::on_probe(bool watcher, bool has_host) {
  host.store(has_host);
  if (watcher && !registered.load()) arm_retry();
  if (!has_host || registered.load()) settle();
}

// The indicator learns of a watcher that is already there from two answers
// that can arrive in either order; when the watcher's comes first (a busy
// machine), the library never registers the item, and keeps a reference to
// it that it never drops. A watcher can also refuse an item while it is
// starting. Either way the item is served on the bus, so it is registered
// with the watcher from here, a few times at most.
void TrayCore::arm_retry() {
  if (retry_timer != 0 || retries >= options.max_register_retries) return;
  const auto ms = static_cast<guint>(options.register_retry.count());
  retry_timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      [](gpointer data) -> gboolean {
        TrayCore& core = core_of(data);
        core.retry_timer = 0;
        if (!core.closed && !core.registered.load()) core.register_item();
        return G_SOURCE_REMOVE;
      },
      new_ref(*this), delete_ref);
}

void TrayCore::register_item() {
  ++retries;
  g_dbus_connection_call(
      bus, kWatcherName, kWatcherPath, kWatcherInterface, "RegisterStatusNotifierItem",
      g_variant_new("(s)", kItemPath), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, cancel,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<CoreRef> ref(static_cast<CoreRef*>(data));
        TrayCore& core = **ref;
        GError* err = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &err);
        g_clear_error(&err);
        if (core.closed) {
          if (reply != nullptr) g_variant_unref(reply);
          return;
        }
        if (reply == nullptr) {
          core.arm_retry();
          return;
        }
        g_variant_unref(reply);
        core.registered.store(true);
        core.retries = 0;
        core.probe_host();
      },
      new_ref(*this));
}

void TrayCore::teardown() {
  if (closed) return;
  closed = true;
  on_settle.reset();
  if (retry_timer != 0) g_source_remove(retry_timer);
  if (cancel != nullptr) {
    g_cancellable_cancel(cancel);
    g_clear_object(&cancel);
  }
  if (watcher_watch != 0) g_bus_unwatch_name(watcher_watch);
  if (watcher_signals != 0) g_dbus_connection_signal_unsubscribe(bus, watcher_signals);
  drop_indicator();
  g_clear_object(&bus);
}

// Builds the tray on the desktop thread.
Expected<void, std::string> build(TrayCore& core, std::span<const std::uint8_t> png) {
  if (!open_gtk_display()) return unexpected(std::string("no display for the tray icon"));
  if (auto err = icon_error(png)) return unexpected(std::move(*err));

  core.build_indicator();
  core.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (core.bus == nullptr) {
    core.settle();
    return {};
  }
  core.cancel = g_cancellable_new();
  core.watcher_signals = g_dbus_connection_signal_subscribe(
      core.bus, kWatcherName, kWatcherInterface, nullptr, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      on_watcher_signal, new_ref(core), delete_ref);
  // Answers at once whether a watcher is there, and later when one comes or goes.
  core.watcher_watch =
      g_bus_watch_name_on_connection(core.bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                                     on_watcher_vanished, new_ref(core), delete_ref);
  return {};
}

class AppIndicatorTray final : public Tray {
 public:
  AppIndicatorTray(DesktopThread& desktop, CoreRef core, std::unique_ptr<IconFolder> folder,
                   std::chrono::milliseconds timeout)
      : desktop_(desktop), core_(std::move(core)), folder_(std::move(folder)), timeout_(timeout) {}

  ~AppIndicatorTray() override {
    (void)desktop_.call([core = core_] { core->teardown(); }, timeout_);
  }

  bool host_available() const override { return core_->registered.load() && core_->host.load(); }

 private:
  DesktopThread& desktop_;
  const CoreRef core_;
  const std::unique_ptr<IconFolder> folder_;
  const std::chrono::milliseconds timeout_;
};

}  // namespace

Expected<std::unique_ptr<Tray>, std::string> make_tray(DesktopThread& desktop,
                                                       std::span<const std::uint8_t> icon_png,
                                                       TrayCallbacks callbacks, TrayOptions options) {
  if (!desktop.runs_default_context()) {
    return unexpected(std::string("the tray icon needs the desktop thread that runs GTK"));
  }
  auto folder = IconFolder::create(icon_png);
  if (!folder) return unexpected(std::move(folder).error());

  auto core = std::make_shared<TrayCore>();
  core->callbacks = std::move(callbacks);
  core->options = options;
  core->icon_dir = (*folder)->dir();
  auto built = desktop.call(
      [core, png = std::vector<std::uint8_t>(icon_png.begin(), icon_png.end())] { return build(*core, png); },
      options.build_timeout);
  if (!built || !*built) {
    // Whatever part of it was built comes down again, in order after it.
    (void)desktop.post([core] { core->teardown(); });
    if (!built) return unexpected(built.error().text());
    return unexpected(std::move(*built).error());
  }

  // Without a host nothing waits; with one, until the item is registered.
  (void)desktop.call_async<bool>(
      [core](Reply<bool> reply) {
        if (core->settled || core->closed) {
          reply(true);
        } else {
          core->on_settle = std::move(reply);
        }
      },
      options.register_timeout);
  return std::unique_ptr<Tray>(
      new AppIndicatorTray(desktop, std::move(core), std::move(*folder), options.build_timeout));
}

}  // namespace tavo::platform
