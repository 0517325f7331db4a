// Runs in a private session (scripts/test-session.sh): suite Toasts with
// platform_fake_notifications.py as the notification server, SilentServer
// with a server that never answers, NoServer with none at all, ServerSwap
// with servers it starts and stops itself.
#include "platform/notifier.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <condition_variable>
#include <mutex>
#include <thread>

extern char** environ;

namespace tavo::platform {
namespace {

using namespace std::chrono_literals;

// One desktop thread for every test, as in the application.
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
}

// The desktop thread also serves the clipboard, the tray and the choosers:
// a server that never answers must not hold it, whoever shows the toast.
TEST(SilentServer, ToastsDoNotHoldTheDesktopThread) {
  DesktopThread& d = desktop();
  std::shared_ptr<Notifier> notifier = make_notifier(d, {.timeout = 1500ms});
  auto answers_at_once = [&d] {
    auto r = d.call([] { return true; }, 1s);
    return r && *r;
  };

  // As the backend does it: toasts shown from the desktop thread itself.
  ASSERT_TRUE(d.post([notifier] {
    if (notifier->supports_actions()) {
      (void)notifier->show_with_actions("Pixel 8 wants to send you files", "a.txt", {{"accept", "Accept"}},
                                        [](const std::string&) {});
    }
    (void)notifier->show("Received", "a.txt");
  }));
  EXPECT_TRUE(answers_at_once());

  // Shown from another thread, which waits for the server; the desktop
  // thread does not.
  std::thread waiting([notifier] {
    auto r = notifier->show("Received", "b.txt");
    EXPECT_FALSE(r);
  });
  std::this_thread::sleep_for(100ms);  // let it start its call
  EXPECT_TRUE(answers_at_once());
  waiting.join();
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

// A notification server started by the test: platform_fake_notifications.py
// with `args`, owning the name once constructed.
class FakeServer {
 public:
  explicit FakeServer(std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/python3", TAVO_FAKE_NOTIFICATIONS};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    if (posix_spawn(&pid_, raw[0], nullptr, nullptr, raw.data(), environ) != 0) pid_ = -1;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (owner_pid() != pid_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(owner_pid(), pid_) << "the fake server did not take the name";
  }
  ~FakeServer() { stop(); }

  // Ends the server; its name has no owner afterwards.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (owner_pid() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  }

 private:
  // The process owning the notification server's name, 0 for none.
  static pid_t owner_pid() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return 0;
    GVariant* v = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
        g_variant_new("(s)", "org.freedesktop.Notifications"), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, nullptr);
    g_object_unref(bus);
    if (v == nullptr) return 0;
    guint32 pid = 0;
    g_variant_get(v, "(u)", &pid);
    g_variant_unref(v);
    return static_cast<pid_t>(pid);
  }

  pid_t pid_ = -1;
};

// Whether the server reads markup in bodies is the answer of the server that
// shows the toast: one that took over mid-session is asked again.
TEST(ServerSwap, MarkupFollowsTheServerOfTheMoment) {
  DesktopThread& d = desktop();
  auto notifier = make_notifier(d);
  const std::string name = "<a href=\"https://x\">Eve</a>";
  const std::string escaped = "&lt;a href=&quot;https://x&quot;&gt;Eve&lt;/a&gt;";
  struct Step {
    std::vector<std::string> server_args;
    std::string shown_body;
  };
  const Step steps[] = {{{}, name}, {{"--markup"}, escaped}, {{}, name}, {{"--markup"}, escaped}};
  for (const Step& step : steps) {
    FakeServer server(step.server_args);
    auto r = notifier->show("Received", name);
    ASSERT_TRUE(r) << r.error().text();
    auto s = shown(d);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].body, step.shown_body) << (step.server_args.empty() ? "plain" : "markup") << " server";
    // Buttons still work with the server that took over.
    if (&step == &steps[3]) {
      Pressed pressed;
      ASSERT_TRUE(notifier->show_with_actions("Pixel 8 wants to send you files", "a.txt", {{"accept", "Accept"}},
                                              pressed.callback(d)));
      press(d, shown(d).back().id, "accept");
      ASSERT_TRUE(pressed.wait_for(1));
    }
  }
}

}  // namespace
}  // namespace tavo::platform
