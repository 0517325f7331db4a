// Runs in a private session (scripts/test-session.sh): suite Tray on a
// private X display with tray_fake_watcher.py as the StatusNotifierWatcher,
// RefusingWatcher with one that refuses the first registration, NoWatcher on a display without one (the test starts a watcher itself
// later), NoDisplay without a display. The item is driven as a tray host
// would drive it: over its own bus connection, through the item's and the
// menu's D-Bus interfaces.
#include "platform/tray.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

extern char** environ;

namespace tavo::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kWatcher[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kMenuInterface[] = "com.canonical.dbusmenu";
constexpr auto kWait = 10s;

// GTK runs on one thread per process, the one that runs GLib's default
// context: every test uses this one.
DesktopThread& desktop() {
  static DesktopThread thread(DesktopThreadOptions{.default_context = true});
  return thread;
}

// A 64 x 64 RGBA PNG, as the application's tray icon is.
std::vector<std::uint8_t> icon_png() {
  return desktop()
      .call([] {
        GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 64, 64);
        gdk_pixbuf_fill(pixbuf, 0x2a7fffc0);
        gchar* data = nullptr;
        gsize size = 0;
        EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &data, &size, "png", nullptr, nullptr));
        std::vector<std::uint8_t> out(data, data + size);
        g_free(data);
        g_object_unref(pixbuf);
        return out;
      }, kWait)
      .value();
}

// Counts the tray's callbacks and notes whether they ran on the desktop thread.
struct Calls {
  std::mutex mu;
  std::condition_variable cv;
  int open = 0;                // guarded by mu
  int quit = 0;                // guarded by mu
  bool on_desktop = true;      // guarded by mu

  TrayCallbacks callbacks() {
    return {[this] { count(open); }, [this] { count(quit); }};
  }
  void count(int& n) {
    {
      std::lock_guard lock(mu);
      ++n;
      on_desktop = on_desktop && desktop().on_thread();
    }
    cv.notify_all();
  }
  // Waits until `open` and `quit` reach the given counts; false on time-out.
  bool wait_for(int want_open, int want_quit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kWait, [&] { return open >= want_open && quit >= want_quit; });
  }
};

// A connection of its own on the session bus, as a tray host has.
class Host {
 public:
  Host() {
    GError* err = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        g_getenv("DBUS_SESSION_BUS_ADDRESS"),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (err != nullptr) ADD_FAILURE() << err->message;
    g_clear_error(&err);
  }
  ~Host() { g_clear_object(&bus_); }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // The reply, or null (with the error in `error`) when the call failed.
  GVariant* call(const std::string& dest, const std::string& path, const char* iface, const char* method,
                 GVariant* args, const char* reply_type, std::string* error = nullptr) {
    GError* err = nullptr;
    GVariant* v = g_dbus_connection_call_sync(bus_, dest.c_str(), path.c_str(), iface, method, args,
                                              G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                              5000, nullptr, &err);
    if (err != nullptr) {
      if (error != nullptr) {
        *error = err->message;
      } else {
        ADD_FAILURE() << method << ": " << err->message;
      }
    }
    g_clear_error(&err);
    return v;
  }

  GVariant* property(const std::string& dest, const std::string& path, const char* iface, const char* name) {
    GVariant* v = call(dest, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, name),
                       "(v)");
    if (v == nullptr) return nullptr;
    GVariant* inner = nullptr;
    g_variant_get(v, "(v)", &inner);
    g_variant_unref(v);
    return inner;
  }

  std::string string_property(const std::string& dest, const std::string& path, const char* iface,
                              const char* name) {
    GVariant* v = property(dest, path, iface, name);
    if (v == nullptr) return "";
    std::string out = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ||
                              g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                          ? g_variant_get_string(v, nullptr)
                          : "(not a string)";
    g_variant_unref(v);
    return out;
  }

  bool has_owner(const char* name) {
    std::string error;
    GVariant* v = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                       g_variant_new("(s)", name), "(s)", &error);
    if (v != nullptr) g_variant_unref(v);
    return v != nullptr;
  }

  // The watcher's items that belong to this process's bus connection.
  std::vector<std::string> our_items() {
    std::vector<std::string> out;
    GVariant* v = property(kWatcher, kWatcherPath, kWatcher, "RegisteredStatusNotifierItems");
    if (v == nullptr) return out;
    const std::string prefix = process_bus_name() + "/";
    gsize n = 0;
    const gchar** items = g_variant_get_strv(v, &n);
    for (gsize i = 0; i < n; ++i) {
      if (std::string_view(items[i]).starts_with(prefix)) out.emplace_back(items[i]);
    }
    g_free(items);
    g_variant_unref(v);
    return out;
  }

  // The unique name of the process's shared session connection, which the
  // tray's item is served on.
  static std::string process_bus_name() {
    return desktop()
        .call([] {
          GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
          std::string name = bus ? g_dbus_connection_get_unique_name(bus) : "";
          g_clear_object(&bus);
          return name;
        }, kWait)
        .value();
  }

 private:
  GDBusConnection* bus_ = nullptr;
};

// Polls `done` until it holds or kWait passes.
template <class F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

struct MenuEntry {
  std::int32_t id = 0;
  std::string label;
  bool enabled = true;  // dbusmenu leaves out properties at their defaults
  bool visible = true;
  bool has_shortcut = false;
};

// The top level of the dbusmenu layout at `path`.
std::vector<MenuEntry> menu_layout(Host& host, const std::string& dest, const std::string& path) {
  std::vector<MenuEntry> out;
  GVariant* v = host.call(dest, path, kMenuInterface, "GetLayout",
                          g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
  if (v == nullptr) return out;
  GVariant* root = g_variant_get_child_value(v, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry e;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}av)", &e.id, &props, nullptr);
    const gchar* label = nullptr;
    if (g_variant_lookup(props, "label", "&s", &label)) e.label = label;
    gboolean flag = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &flag)) e.enabled = flag;
    if (g_variant_lookup(props, "visible", "b", &flag)) e.visible = flag;
    e.has_shortcut = g_variant_lookup_value(props, "shortcut", nullptr) != nullptr;
    out.push_back(e);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(v);
  return out;
}

void click(Host& host, const std::string& dest, const std::string& path, std::int32_t id) {
  GVariant* v = host.call(dest, path, kMenuInterface, "Event",
                          g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), "()");
  if (v != nullptr) g_variant_unref(v);
}

// A watcher's item entry, "<bus name><object path>", split in two.
std::pair<std::string, std::string> bus_and_path(const std::string& item) {
  const std::size_t slash = item.find('/');
  return {item.substr(0, slash), item.substr(slash)};
}

// Retries sooner than the default, for a machine where the indicator
// library misses a watcher that is already there.
TrayOptions test_options() {
  TrayOptions options;
  options.register_retry = 200ms;
  return options;
}

std::vector<std::string> folder_entries(const char* dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

TEST(Tray, RegistersWithTheWatcherAndAnswersClicksAndTheMenu) {
  Host host;
  Calls calls;
  auto tray = make_tray(desktop(), icon_png(), calls.callbacks(), test_options());
  ASSERT_TRUE(tray) << tray.error();
  // make_tray returns once the watcher has the item.
  EXPECT_TRUE((*tray)->host_available());
  std::vector<std::string> items = host.our_items();
  ASSERT_EQ(items.size(), 1u);
  const auto [dest, path] = bus_and_path(items[0]);

  EXPECT_EQ(host.string_property(dest, path, kItemInterface, "Title"), "Tavo");
  EXPECT_EQ(host.string_property(dest, path, kItemInterface, "Status"), "Active");
  EXPECT_EQ(host.string_property(dest, path, kItemInterface, "Category"), "ApplicationStatus");

  // The icon: a 64 x 64 image with alpha, named in a private folder that
  // serves as the item's icon theme.
  const std::string theme = host.string_property(dest, path, kItemInterface, "IconThemePath");
  const std::string icon = host.string_property(dest, path, kItemInterface, "IconName");
  ASSERT_FALSE(theme.empty());
  ASSERT_FALSE(icon.empty());
  EXPECT_EQ(fs::path(theme).parent_path(), fs::path(g_getenv("XDG_RUNTIME_DIR")));
  struct stat st{};
  ASSERT_EQ(::stat(theme.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  GError* err = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file((fs::path(theme) / (icon + ".png")).c_str(), &err);
  ASSERT_NE(pixbuf, nullptr) << err->message;
  EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), 64);
  EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), 64);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
  g_object_unref(pixbuf);

  // A click on the icon.
  GVariant* v = host.call(dest, path, kItemInterface, "SecondaryActivate", g_variant_new("(ii)", 0, 0), "()");
  if (v != nullptr) g_variant_unref(v);
  ASSERT_TRUE(calls.wait_for(1, 0));

  // The menu, as the host shows it, and a click on each item.
  const std::string menu = host.string_property(dest, path, kItemInterface, "Menu");
  std::vector<MenuEntry> entries = menu_layout(host, dest, menu);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].label, "Open Tavo");
  EXPECT_EQ(entries[1].label, "Quit Tavo");
  for (const MenuEntry& e : entries) {
    EXPECT_TRUE(e.enabled) << e.label;
    EXPECT_TRUE(e.visible) << e.label;
    EXPECT_FALSE(e.has_shortcut) << e.label;
  }
  click(host, dest, menu, entries[0].id);
  ASSERT_TRUE(calls.wait_for(2, 0));
  click(host, dest, menu, entries[1].id);
  ASSERT_TRUE(calls.wait_for(2, 1));
  {
    std::lock_guard lock(calls.mu);
    EXPECT_EQ(calls.open, 2);
    EXPECT_EQ(calls.quit, 1);
    EXPECT_TRUE(calls.on_desktop);
  }

  // Gone with the Tray: the icon's folder, and the item from the bus or,
  // where the indicator library keeps it alive, from view (passive).
  tray->reset();
  std::string error;
  GVariant* status = host.call(dest, path, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", kItemInterface, "Status"), "(v)", &error);
  if (status != nullptr) {
    GVariant* value = g_variant_get_child_value(status, 0);
    GVariant* inner = g_variant_get_variant(value);
    EXPECT_STREQ(g_variant_get_string(inner, nullptr), "Passive");
    g_variant_unref(inner);
    g_variant_unref(value);
    g_variant_unref(status);
  }
  EXPECT_FALSE(fs::exists(theme));
}

// The watcher refuses the item's first registration: the item registers
// again.
TEST(RefusingWatcher, TheItemRegistersAgainUntilTheWatcherTakesIt) {
  Host host;
  auto tray = make_tray(desktop(), icon_png(), {}, test_options());
  ASSERT_TRUE(tray) << tray.error();
  EXPECT_TRUE((*tray)->host_available());
  std::vector<std::string> items = host.our_items();
  ASSERT_EQ(items.size(), 1u);
  const auto [dest, path] = bus_and_path(items[0]);
  EXPECT_EQ(host.string_property(dest, path, kItemInterface, "Title"), "Tavo");
}

// The watcher, started by the test: a panel that comes up after the application.
class WatcherProcess {
 public:
  explicit WatcherProcess(bool with_host) {
    std::vector<std::string> args = {"/usr/bin/python3", TAVO_TRAY_WATCHER};
    if (!with_host) args.emplace_back("--no-host");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~WatcherProcess() { stop(); }
  WatcherProcess(const WatcherProcess&) = delete;
  WatcherProcess& operator=(const WatcherProcess&) = delete;

  bool started() const { return pid_ > 0; }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

TEST(NoWatcher, TheTrayRunsWithoutAHostAndFindsOneThatComesLater) {
  Host host;
  auto tray = make_tray(desktop(), icon_png(), {}, test_options());
  ASSERT_TRUE(tray) << tray.error();
  EXPECT_FALSE((*tray)->host_available());

  // A watcher without a host takes the item; no host shows it yet.
  WatcherProcess watcher(/*with_host=*/false);
  ASSERT_TRUE(watcher.started());
  ASSERT_TRUE(eventually([&] { return host.has_owner(kWatcher); }));
  ASSERT_TRUE(eventually([&] { return host.our_items().size() == 1; }));
  EXPECT_FALSE((*tray)->host_available());

  // A host registers with the watcher.
  GVariant* v = host.call(kWatcher, kWatcherPath, kWatcher, "RegisterStatusNotifierHost",
                          g_variant_new("(s)", "org.kde.StatusNotifierHost-test"), "()");
  if (v != nullptr) g_variant_unref(v);
  EXPECT_TRUE(eventually([&] { return (*tray)->host_available(); }));

  // The panel goes away.
  watcher.stop();
  EXPECT_TRUE(eventually([&] { return !(*tray)->host_available(); }));
}

TEST(NoWatcher, RefusesAnIconThatIsNotAPngAndLeavesNoFolder) {
  const std::vector<std::string> before = folder_entries(g_getenv("XDG_RUNTIME_DIR"));
  const std::vector<std::uint8_t> not_png = {'G', 'I', 'F', '8', '9', 'a', 0, 0};
  auto tray = make_tray(desktop(), not_png, {});
  ASSERT_FALSE(tray);
  EXPECT_TRUE(tray.error().starts_with("the tray icon is not a PNG image")) << tray.error();
  EXPECT_EQ(folder_entries(g_getenv("XDG_RUNTIME_DIR")), before);
}

TEST(NoDisplay, MakeTrayFailsWithTheReason) {
  auto tray = make_tray(desktop(), icon_png(), {});
  ASSERT_FALSE(tray);
  EXPECT_EQ(tray.error(), "no display for the tray icon");

  // GTK is used only on the thread that runs the default context.
  DesktopThread own_context;
  tray = make_tray(own_context, icon_png(), {});
  ASSERT_FALSE(tray);
  EXPECT_EQ(tray.error(), "the tray icon needs the desktop thread that runs GTK");
}

}  // namespace
}  // namespace tavo::platform
