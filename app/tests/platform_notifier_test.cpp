// Runs in a private session (scripts/test-session.sh): suite Toasts with
// platform_fake_notifications.py as the notification server, SilentServer
// with a server that never answers, NoServer with none at all.
#include "platform/notifier.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>

namespace tavo::platform {
namespace {

using namespace std::chrono_literals;

// libnotify keeps one D-Bus proxy per process, bound to the thread that
// first shows a toast: every test uses this one desktop thread.
DesktopThread& desktop() {
  static DesktopThread thread;
  return thread;
}

struct Shown {
  std::uint32_t id = 0;
  std::string app, summary, body;
  std::vector<std::string> actions;
};

// A synchronous call on the session bus, made on the desktop thread where
// the process's bus connection lives.
GVariant* bus_call(DesktopThread& d, const char* dest, const char* path, const char* iface,
                   const char* method, GVariant* args, const char* reply_type) {
  return d.call([&] {
            GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
            GError* err = nullptr;
            GVariant* v = g_dbus_connection_call_sync(bus, dest, path, iface, method, args,
                                                      G_VARIANT_TYPE(reply_type),
                                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
            if (err) ADD_FAILURE() << method << ": " << err->message;
            g_clear_error(&err);
            g_object_unref(bus);
            return v;
          }, 10s)
      .value();
}

std::vector<Shown> shown(DesktopThread& d) {
  GVariant* v = bus_call(d, "org.freedesktop.Notifications", "/test", "com.velk.tavo.Test",
                         "Shown", nullptr, "(a(ussssas))");
  std::vector<Shown> out;
  if (v == nullptr) return out;
  GVariantIter* it = nullptr;
  g_variant_get(v, "(a(ussssas))", &it);
  guint32 id = 0;
  const gchar *app, *summary, *body, *icon;
  GVariantIter* acts = nullptr;
  while (g_variant_iter_loop(it, "(u&s&s&s&sas)", &id, &app, &summary, &body, &icon, &acts)) {
    Shown s{id, app, summary, body, {}};
    const gchar* a = nullptr;
    while (g_variant_iter_loop(acts, "&s", &a)) s.actions.emplace_back(a);
    out.push_back(std::move(s));
  }
  g_variant_iter_free(it);
  g_variant_unref(v);
  return out;
}

void press(DesktopThread& d, std::uint32_t id, const char* action) {
  GVariant* v = bus_call(d, "org.freedesktop.Notifications", "/test", "com.velk.tavo.Test",
                         "Invoke", g_variant_new("(us)", id, action), "()");
  if (v != nullptr) g_variant_unref(v);
}

// Collects action callbacks and lets the test wait for them.
struct Pressed {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, bool>> seen;  // guarded by mu: id, on desktop thread

  std::function<void(const std::string&)> callback(DesktopThread& d) {
    return [this, &d](const std::string& id) {
      std::lock_guard lock(mu);
      seen.emplace_back(id, d.on_thread());
      cv.notify_all();
    };
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return seen.size() >= n; });
  }
};

TEST(Toasts, ShowTitleAndBodyUnderTheAppName) {
  DesktopThread& d = desktop();
  auto notifier = make_notifier(d);
  EXPECT_TRUE(notifier->supports_actions());
  const std::size_t before = shown(d).size();  // the server outlives each test
  ASSERT_TRUE(notifier->show("Device paired", "Pixel 8"));
  auto r = notifier->show("Zoë’s phone wants to send you files", "a.txt, ünï.png");
  ASSERT_TRUE(r) << r.error().text();
  auto s = shown(d);
  s.erase(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(before));
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].app, "Tavo");
  EXPECT_EQ(s[0].summary, "Device paired");
  EXPECT_EQ(s[0].body, "Pixel 8");
  EXPECT_TRUE(s[0].actions.empty());
  EXPECT_EQ(s[1].app, "Tavo");
  EXPECT_EQ(s[1].summary, "Zoë’s phone wants to send you files");
  EXPECT_EQ(s[1].body, "a.txt, ünï.png");
}

// Device and file names are shown as they are, never as markup.
TEST(MarkupServer, BodiesAreShownAsText) {
  DesktopThread& d = desktop();
  auto notifier = make_notifier(d);
  const std::size_t before = shown(d).size();
  ASSERT_TRUE(notifier->show("Received", "<b>Eve</b> & <a href=\"https://x\">me</a>"));
  auto s = shown(d);
  ASSERT_EQ(s.size(), before + 1);
  EXPECT_EQ(s.back().body, "&lt;b&gt;Eve&lt;/b&gt; &amp; &lt;a href=&quot;https://x&quot;&gt;me&lt;/a&gt;");
}

TEST(Toasts, PressingAButtonCallsBackOnceOnTheDesktopThread) {
  DesktopThread& d = desktop();
  auto notifier = make_notifier(d);
  Pressed pressed;
  const std::size_t before = shown(d).size();  // the server outlives each test
  ASSERT_TRUE(notifier->show_with_actions("Pixel 8 wants to send you files", "a.txt",
                                          {{"accept", "Accept"}, {"decline", "Decline"}},
                                          pressed.callback(d)));
  ASSERT_TRUE(notifier->show_with_actions("Other", "b.txt", {{"accept", "Accept"}},
                                          pressed.callback(d)));
  auto s = shown(d);
  s.erase(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(before));
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].actions, (std::vector<std::string>{"accept", "Accept", "decline", "Decline"}));

  press(d, s[0].id, "decline");
  ASSERT_TRUE(pressed.wait_for(1));
  // The toast closed: pressing it again (a stale signal) calls nothing.
  press(d, s[0].id, "accept");
  press(d, s[1].id, "accept");
  ASSERT_TRUE(pressed.wait_for(2));
  std::lock_guard lock(pressed.mu);
  EXPECT_EQ(pressed.seen, (std::vector<std::pair<std::string, bool>>{{"decline", true},
                                                                     {"accept", true}}));
}

TEST(SilentServer, ShowGivesUpAtTheDeadline) {
  DesktopThread& d = desktop();
  auto notifier = make_notifier(d, {.timeout = 200ms});
  const auto start = std::chrono::steady_clock::now();
  auto r = notifier->show("Received", "a.txt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, NotifyError::Kind::Timeout);
  EXPECT_EQ(r.error().text(), "the notification server did not answer in time");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  // Let the desktop thread go: the hung server leaves, its call fails. The
  // desktop thread is still waiting, so ask the bus on a connection of our own.
  std::uint32_t pid = 0;
  {
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    GVariant* v = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.Notifications"),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    ASSERT_NE(v, nullptr);
    g_variant_get(v, "(u)", &pid);
    g_variant_unref(v);
    g_object_unref(bus);
  }
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGTERM), 0);
}

TEST(NoServer, ShowReportsThatNobodyListens) {
  DesktopThread& d = desktop();
  auto notifier = make_notifier(d);
  const auto start = std::chrono::steady_clock::now();
  auto r = notifier->show("Received", "a.txt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, NotifyError::Kind::NoServer);
  EXPECT_EQ(r.error().text(), "no notification server");
  EXPECT_FALSE(notifier->supports_actions());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
}  // namespace tavo::platform
